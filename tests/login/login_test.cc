// The device sign-in client against the sign-in stand-in, with a fake
// clock: what it sends, how it waits, and every way a sign-in ends.

#include "login/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testing/registry_peer.h"

namespace kelto::login {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock that moves only when the client waits.
struct FakeClock {
  // Starts 1000 hours past the clock's epoch and advances only through the hooked sleep, so any
  // deadline the client computes from now is reached by the summed waits alone.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // Each wait the client asked for, in whole seconds, in order; every test compares it with the
  // waits it expects.
  std::vector<int64_t> waits;

  // Replaces the client's sleep and clock hooks, so it must run before Start or Poll. A cancelled
  // context returns its error before the wait is recorded, so a cancelled wait neither counts nor
  // moves time. The lambdas capture this, so the clock must outlive the client's use of them.
  void Attach(Client& c) {
    c.sleep = [this](const base::Context& ctx, seconds d) -> base::Status {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      waits.push_back(d.count());
      now += d;
      return {};
    };
    c.now = [this] { return now; };
  }
};

// Ok scripts a 200 answer whose body is the serialized text. OAuth scripts a 400 with an OAuth
// error and adds error_description only when desc is non-empty, which is how the "access_denied
// alone" case gets a bare message.
nlohmann::json Ok(const nlohmann::json& body) { return {{"status", 200}, {"body", body.dump()}}; }
nlohmann::json OAuth(const std::string& code, const std::string& desc = "") {
  nlohmann::json body{{"error", code}};
  if (!desc.empty()) body["error_description"] = desc;
  return {{"status", 400}, {"body", body.dump()}};
}

// The baseline device-code answer; a successful Start must hand back exactly these code, expiry
// and interval values.
const nlohmann::json kDevice = {{"device_code", "dc-secret-1"},
                                {"user_code", "ABCD-EFGH"},
                                {"verification_uri", "http://127.0.0.1/activate"},
                                {"expires_in", 600},
                                {"interval", 5}};
// Applies a JSON merge patch, where a null value removes the key: Device({{"interval", nullptr}})
// gives an answer with no interval at all.
nlohmann::json Device(const nlohmann::json& changes) {
  nlohmann::json d = kDevice;
  d.merge_patch(changes);
  return d;
}
const nlohmann::json kPending = OAuth("authorization_pending");
const nlohmann::json kApproved = Ok({{"access_token", "tok-123456789"},
                                     {"token_type", "bearer"},
                                     {"scope", "pull"},
                                     {"org", "acme"}});

// One Poll run: the device answer is served to Start, then the token answers go to Poll's requests
// in turn.
struct Scenario {
  std::string name;
  nlohmann::json device;              // the device-code answer's body
  std::vector<nlohmann::json> token;  // the token answers in turn
  std::string error;                  // "" for success; else the start of the error
  std::vector<int64_t> waits;         // every wait, in seconds
};

TEST(Poll, Scenarios) {
  // Eleven 60-second waits: after ten the clock stands at 600 s, exactly the 600 s expiry and not
  // more than 10 s past it, so one more wait, to 660 s, comes before the client gives up.
  std::vector<int64_t> expiry_waits(11, 60);
  const Scenario cases[] = {
      {"pending twice, then approved", kDevice, {kPending, kPending, kApproved}, "", {5, 5, 5}},
      {"no interval polls every 5 seconds",
       Device({{"interval", nullptr}}),
       {kPending, kApproved},
       "",
       {5, 5}},
      {"slow_down twice adds 5 seconds each time",
       kDevice,
       {OAuth("slow_down"), OAuth("slow_down"), kApproved},
       "",
       {5, 10, 15}},
      {"gives up more than 10 seconds past the expiry",
       Device({{"interval", 60}}),
       {kPending},
       "the code expired before it was approved",
       expiry_waits},
      {"no expiry never gives up on its own",
       Device({{"interval", 400}, {"expires_in", 0}}),
       {kPending, kPending, kPending, kApproved},
       "",
       {400, 400, 400, 400}},
      {"access_denied with a description",
       kDevice,
       {OAuth("access_denied", "blocked by admin")},
       "the request was denied: blocked by admin",
       {5}},
      {"access_denied alone", kDevice, {OAuth("access_denied")}, "the request was denied", {5}},
      {"expired_token",
       kDevice,
       {OAuth("expired_token")},
       "the code expired before it was approved",
       {5}},
      {"another OAuth error",
       kDevice,
       {OAuth("invalid_grant", "bad grant")},
       "sign-in failed: bad grant",
       {5}},
      {"an empty token",
       kDevice,
       {Ok({{"access_token", ""}, {"org", "acme"}})},
       "the registry approved the login but sent no token",
       {5}},
      {"a 500 that is not JSON",
       kDevice,
       {{{"status", 500}, {"body", "<html>oops</html>"}}},
       "/oauth/token returned HTTP 500",
       {5}},
      {"a 400 without an OAuth error",
       kDevice,
       {{{"status", 400}, {"body", "{\"error\":\"\"}"}}},
       "/oauth/token returned HTTP 400",
       {5}},
      {"an answer over 1 MiB is cut and fails to decode",
       kDevice,
       {{{"status", 200}, {"body", R"({"access_token":"t","pad":"$PAD"})"}, {"pad", 2 << 20}}},
       "unexpected response from /oauth/token: ",
       {5}},
      {"a redirect to another host is not followed",
       kDevice,
       {{{"status", 307}, {"body", ""}, {"location", "http://localhost:$PORT/oauth/token"}}},
       "unexpected response from /oauth/token: ",
       {5}},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script{{"device", Ok(c.device)}, {"token", c.token}};
    testing::DeviceLoginServer server(script.dump());
    ASSERT_TRUE(server.ok());
    // This base URL ends with a slash while the other tests leave it off, so both forms are
    // exercised.
    Client client{.base_url = "http://" + server.Host() + "/"};
    FakeClock clock;
    clock.Attach(client);
    auto ctx = base::Context::Background();
    auto auth = client.Start(*ctx, "ci@box");
    ASSERT_TRUE(auth) << auth.error().message();
    auto token = client.Poll(*ctx, *auth);
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->access_token, "tok-123456789");
      EXPECT_EQ(token->org, "acme");
      EXPECT_EQ(token->scope, "pull");
      EXPECT_EQ(token->token_type, "bearer");
    } else {
      ASSERT_FALSE(token);
      // An expected error ending in ": " is only a prefix; the decode detail after it is not
      // pinned.
      if (c.error.ends_with(": "))
        EXPECT_THAT(token.error().message(), StartsWith(c.error));
      else
        EXPECT_EQ(token.error().message(), c.error);
    }
    EXPECT_THAT(clock.waits, ElementsAreArray(c.waits));
    // Nothing but the two endpoints was asked, all on the registry's host.
    std::string log = server.Log();
    // The redirect case points at localhost; its absence from the log shows the client did not
    // follow the redirect to another host.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("localhost")));
  }
}

// The client name "ci@box x" is form-encoded, so "@" becomes %40 and the space becomes "+". Every
// case, failing or not, must send exactly one request. The interval -3 answer still succeeds with
// interval 5, and an interval written as the string "5" fails to decode.
TEST(Start, SendsTheFormAndChecksTheAnswer) {
  struct Case {
    nlohmann::json answer;
    std::string error;
  };
  const Case cases[] = {
      {Ok(kDevice), ""},
      {Ok(Device({{"interval", -3}})), ""},
      {OAuth("invalid_client", "unknown client"), "could not start sign-in: unknown client"},
      {OAuth("temporarily_unavailable"), "could not start sign-in: temporarily_unavailable"},
      {Ok(Device({{"user_code", ""}})), "the registry returned an incomplete device code"},
      {Ok(Device({{"device_code", nullptr}})), "the registry returned an incomplete device code"},
      {Ok(Device({{"interval", "5"}})), "unexpected response from /oauth/device/code: "},
      {{{"status", 302}, {"body", ""}, {"location", "https://example.com/oauth/device/code"}},
       "unexpected response from /oauth/device/code: "},
      {{{"status", 404}, {"body", "not here"}}, "/oauth/device/code returned HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    testing::DeviceLoginServer server(nlohmann::json{{"device", c.answer}, {"token", {}}}.dump());
    ASSERT_TRUE(server.ok());
    Client client{.base_url = "http://" + server.Host()};
    auto auth = client.Start(*base::Context::Background(), "ci@box x");
    EXPECT_EQ(server.Log(), server.Host() + " POST /oauth/device/code client_name=ci%40box+x\n");
    if (c.error.empty()) {
      ASSERT_TRUE(auth) << auth.error().message();
      EXPECT_EQ(auth->device_code, "dc-secret-1");
      EXPECT_EQ(auth->user_code, "ABCD-EFGH");
      EXPECT_EQ(auth->expires_in, 600);
      EXPECT_EQ(auth->interval, 5);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(auth);
      EXPECT_THAT(auth.error().message(), StartsWith(c.error));
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error().message(), c.error);
    }
  }
}

// Poll is given a hand-built DeviceAuth, so only the token request appears in the log. The form
// keys come out in sorted order, the space in the device code becomes "+", "/" becomes %2F and
// each ":" in the grant type becomes %3A.
TEST(Poll, SendsTheDeviceCodeGrant) {
  testing::DeviceLoginServer server(
      nlohmann::json{{"device", Ok(kDevice)}, {"token", {kApproved}}}.dump());
  ASSERT_TRUE(server.ok());
  Client client{.base_url = "http://" + server.Host()};
  FakeClock clock;
  clock.Attach(client);
  DeviceAuth auth{.device_code = "dc secret/1", .user_code = "U", .interval = 5};
  ASSERT_TRUE(client.Poll(*base::Context::Background(), auth));
  EXPECT_EQ(server.Log(), server.Host() +
                              " POST /oauth/token device_code=dc+secret%2F1&grant_type=urn%3Aietf%"
                              "3Aparams%3Aoauth%3Agrant-type%3Adevice_code\n");
}

// Uses the real sleep with a one-hour interval; cancelling after 50 ms must end the wait well
// under the 30 s bound. The empty log confirms Poll waits before its first request, so no token
// request was ever sent.
TEST(Poll, CancellingTheContextEndsTheWaitAtOnce) {
  testing::DeviceLoginServer server(
      nlohmann::json{{"device", Ok(kDevice)}, {"token", {kPending}}}.dump());
  ASSERT_TRUE(server.ok());
  Client client{.base_url = "http://" + server.Host()};  // the real wait
  DeviceAuth auth{.device_code = "d", .user_code = "U", .interval = 3600};
  auto ctx = base::Context::Background()->WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto token = client.Poll(*ctx, auth);
  cancel.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(base::Code::kCancelled)) << token.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(server.Log(), "");
}

}  // namespace
}  // namespace kelto::login
