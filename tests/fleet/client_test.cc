// The control-service client: references, patterns, and every exchange
// against the fleet service stand-in in front of Debian's docker-registry.

#include "fleet/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "fleet/prefixes.h"
#include "fleet_testing.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ErrorOf;
using testing::kOperatorPassword;
// Unit and service tests for the fleet client. The parsing tests feed tables of inputs to
// NewClient, the pattern validators, PathSegment and Validate, and compare each result or error
// message. ServiceTest starts a registry and a fleet service in front of it and enrolls one host
// through the service's control endpoint. It then keeps two Clients on the same reference: one
// with the host token for Checkin, one with the operator password for Admin. Each service test may
// set a fault before a request, then inspects the outcome, the body the service last received or
// its request log. Ctx returns one background context, built on first use and shared by every
// call.
const base::Context& Ctx() {
  static base::ContextPtr ctx = base::Context::Background();
  return *ctx;
}

TEST(NewClientTest, References) {
  // One table row. When org is null, base holds the expected error message instead of a base URL;
  // rows with only two initializers leave org and repository null.
  struct Case {
    const char* ref;
    const char* base;  // or the error
    const char* org;
    const char* repository;
  };
  constexpr char kShape[] =
      "repository must be registry/organization/repository, without a tag or digest";
  // Loopback names and addresses (localhost, 127.x.y.z, [::1]) get http. Every other host gets
  // https, including a private 10.x address, a name that only starts with localhost, or port 80.
  // Tags, digests, too few parts, upper case, empty components and trailing dashes give the shape
  // error. Credentials, a query, a fragment, an empty host, or an empty or non-numeric port give
  // the host error.
  const Case cases[] = {
      {"registry.example.com/acme/a/b", "https://registry.example.com", "acme", "a/b"},
      {"registry.example.com:5443/acme/support", "https://registry.example.com:5443", "acme",
       "support"},
      {"localhost:5000/acme/support", "http://localhost:5000", "acme", "support"},
      {"127.0.0.1:5000/acme/support", "http://127.0.0.1:5000", "acme", "support"},
      {"127.8.9.10/acme/support", "http://127.8.9.10", "acme", "support"},
      {"[::1]:5000/acme/support", "http://[::1]:5000", "acme", "support"},
      {"localhost.example.com:80/acme/support", "https://localhost.example.com:80", "acme",
       "support"},
      {"10.0.0.1:5000/acme/support", "https://10.0.0.1:5000", "acme", "support"},
      {"reg/acme/support:1.0", kShape},
      {"reg/acme/support@sha256:0123", kShape},
      {"reg/acme", kShape},
      {"reg", kShape},
      {"reg/Acme/support", kShape},
      {"reg/acme/Support", kShape},
      {"reg/acme/a//b", kShape},
      {"reg/acme/a-", kShape},
      {"user:secret@reg/acme/support", "invalid registry host"},
      {"reg?x=1/acme/support", "invalid registry host"},
      {"reg#frag/acme/support", "invalid registry host"},
      {"/acme/support", "invalid registry host"},
      {"reg:port/acme/support", "invalid registry host"},
      {"reg:/acme/support", "invalid registry host"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.ref, "t0ken");
    // Error rows compare only the message and skip the field checks.
    if (c.org == nullptr) {
      EXPECT_EQ(ErrorOf(client), c.base) << c.ref;
      continue;
    }
    ASSERT_TRUE(client) << c.ref << ": " << client.error().message();
    EXPECT_EQ(client->base, c.base) << c.ref;
    EXPECT_EQ(client->org, c.org) << c.ref;
    EXPECT_EQ(client->repository, c.repository) << c.ref;
    EXPECT_EQ(client->token, "t0ken") << c.ref;
  }
}

TEST(PatternsTest, WholeTextMatches) {
  // hex64 is 64 lower-case hex digits, the shape the digest and runtime patterns need at their
  // end.
  const std::string hex64(64, 'a');
  // A host token here is the prefix followed by exactly 43 characters; the cases below show that
  // one fewer, one more or a changed first character fails.
  const std::string token = std::string(kHostTokenPrefix) + std::string(43, 'A');
  struct Case {
    bool (*match)(std::string_view);
    std::string text;
    bool want;
  };
  // Each pattern must match the whole text, so a trailing newline, an extra hex digit or a single
  // wrong character fails. Channels accept up to 63 characters (64 fails), must be lower case and
  // must not start with a dash. Names allow mixed case, dots and underscores up to 64 characters
  // (65 fails), but no slash.
  const Case cases[] = {
      {ValidChannel, "production", true},
      {ValidChannel, "a", true},
      {ValidChannel, std::string(63, 'a'), true},
      {ValidChannel, std::string(64, 'a'), false},
      {ValidChannel, "-beta", false},
      {ValidChannel, "Beta", false},
      {ValidChannel, "beta\n", false},
      {ValidName, "Edge-01.lab_b", true},
      {ValidName, std::string(64, 'h'), true},
      {ValidName, std::string(65, 'h'), false},
      {ValidName, "a/b", false},
      {ValidDigest, "sha256:" + hex64, true},
      {ValidDigest, "sha256:" + std::string(64, 'A'), false},
      {ValidDigest, "sha256:" + hex64 + "0", false},
      {ValidID, "0a1b2c3d-0000-4000-8000-00000000000f", true},
      {ValidID, "0A1B2C3D-0000-4000-8000-00000000000F", false},
      {ValidID, "0a1b2c3d00004000800000000000000f", false},
      {ValidRuntime, "llama.cpp/b4000-cpu/linux/amd64/" + hex64, true},
      {ValidRuntime, "llama.cpp/b4000/linux/arm64/" + hex64, false},
      {ValidRuntime, "llamaXcpp/b4000/linux/amd64/" + hex64, false},
      {ValidRuntime, "llama.cpp//linux/amd64/" + hex64, false},
      {ValidRepository, "support", true},
      {ValidRepository, "acme/support-bot.v2", true},
      {ValidRepository, "a__b", false},
      {ValidRepository, "a/", false},
      {ValidHostToken, token, true},
      {ValidHostToken, token.substr(0, token.size() - 1), false},
      {ValidHostToken, token + "A", false},
      {ValidHostToken, "x" + token.substr(1), false},
  };
  // Among the runtime rows, the dot in the engine name is literal, the build segment may not be
  // empty, and arm64 fails where amd64 passes. The text is streamed so that a failing row names
  // its input.
  for (const Case& c : cases) EXPECT_EQ(c.match(c.text), c.want) << c.text;
}

// PathSegment percent-encodes anything that would end the segment or change its meaning. A slash
// becomes %2F; the dot segments . and .. become %2E and %2E%2E; ?, #, newline and space become
// %3F, %23, %0A and %20. A lower-case UUID passes unchanged.
TEST(PathSegmentTest, NoTextLeavesItsSegment) {
  EXPECT_EQ(PathSegment("0a1b2c3d-0000-4000-8000-00000000000f"),
            "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(PathSegment("../status"), "..%2Fstatus");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
  EXPECT_EQ(PathSegment("a?b#c\nd e"), "a%3Fb%23c%0Ad%20e");
}

// A release that passes Validate for repository support and channel production; each bad case
// below changes one field of it.
Release ValidRelease() {
  return Release{.id = "0a1b2c3d-0000-4000-8000-00000000000f",
                 .repository = "support",
                 .channel = "production",
                 .digest = "sha256:" + std::string(64, 'b'),
                 .runtime_id = "llama.cpp/b4000/linux/amd64/" + std::string(64, 'c'),
                 .status = "canary",
                 .created_at = "2025-01-01T00:00:00Z"};
}

TEST(ValidateTest, Release) {
  EXPECT_TRUE(Validate(ValidRelease(), "support", "production"));
  // canary, active and paused are all accepted statuses; draft is refused further down.
  for (const char* status : {"canary", "active", "paused"}) {
    Release r = ValidRelease();
    r.status = status;
    EXPECT_TRUE(Validate(r, "support", "production")) << status;
  }
  std::vector<std::pair<std::string, Release>> bad;
  // with copies the valid release, applies one change and stores it under a label; the generic
  // lambda parameter lets each change be its own lambda type.
  auto with = [&](std::string what, auto change) {
    Release r = ValidRelease();
    change(r);
    bad.emplace_back(std::move(what), r);
  };
  with("upper-case ID", [](Release& r) { r.id = "0A1B2C3D-0000-4000-8000-00000000000F"; });
  with("draft", [](Release& r) { r.status = "draft"; });
  with("arm64 runtime",
       [](Release& r) { r.runtime_id = "llama.cpp/b4000/linux/arm64/" + std::string(64, 'c'); });
  with("other repository", [](Release& r) { r.repository = "other"; });
  with("repository case", [](Release& r) { r.repository = "Support"; });
  with("other channel", [](Release& r) { r.channel = "beta"; });
  with("bad digest", [](Release& r) { r.digest = "sha256:abc"; });
  // Every bad case yields the same message, so the label printed on failure is the only way to
  // tell which case broke.
  for (const auto& [what, r] : bad)
    EXPECT_EQ(ErrorOf(Validate(r, "support", "production")), "invalid fleet release or assignment")
        << what;
}

// One stand-in fleet service in front of a real registry, with one enrolled
// host of acme/support on the production channel.
class ServiceTest : public ::testing::Test {
 protected:
  // The registry and the service must be up before enrolling. The enrollment answer carries the
  // host token. Both clients use the same service reference and differ only in the secret.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    ASSERT_TRUE(service_.ok());
    auto enrolled = base::ParseJSON(service_.Control(
        "hosts",
        R"({"org":"acme","name":"edge-1","channel":"production","repository":"support"})"));
    ASSERT_TRUE(enrolled);
    host_token_ = (*enrolled)["token"].get<std::string>();
    auto host = NewClient(service_.Host() + "/acme/support", host_token_);
    ASSERT_TRUE(host) << host.error().message();
    host_ = *host;
    auto op = NewClient(service_.Host() + "/acme/support", kOperatorPassword);
    ASSERT_TRUE(op);
    operator_ = *op;
  }

  // Posts a fault description to the service's control endpoint. Tests set one right before the
  // request it should shape, and set it again before any later request that needs the same
  // shaping.
  void Fault(const std::string& json) { service_.Control("fault", json); }

  base::Status Checkin(Desired* d) {
    // Fixed hardware values let LastBody be compared byte for byte.
    fleet::Checkin in{.hardware = {.os = "linux", .arch = "amd64", .cores = 4, .ram_mb = 8000}};
    return host_.Checkin(Ctx(), in, d);
  }

  kelto::testing::DockerRegistry registry_;
  // Built from registry_.Host(), so registry_ must stay declared above service_, because members
  // are constructed in declaration order.
  kelto::testing::FleetService service_{registry_.Host(), kOperatorPassword};
  std::string host_token_;
  Client host_;
  Client operator_;
};

TEST_F(ServiceTest, CheckinSendsTheRecordAsDeclared) {
  Desired d;
  // With no release published yet, the service offers none.
  ASSERT_TRUE(Checkin(&d));
  EXPECT_FALSE(d.release);
  // Keys go out in camel case, and an unset current release is sent as null rather than left out.
  EXPECT_EQ(service_.LastBody(),
            R"({"hardware":{"os":"linux","arch":"amd64","cores":4,"ramMB":8000},)"
            R"("currentReleaseID":null})");
  // The host client authenticates with a bearer token, as the service log records.
  EXPECT_NE(service_.Log().find("POST /v1/fleet/checkin bearer"), std::string::npos);

  // With a report and its statement.
  fleet::Checkin in{.hardware = {.os = "linux", .arch = "amd64"},
                    .current_release_id = "r1",
                    .report = Evaluation{.release_id = "r2", .status = "tested", .code = "ok"},
                    .attestation = Attestation{.statement = "c3Q=", .signature = "c2ln"}};
  // Unset hardware numbers and report counts are sent as 0. The report and attestation objects
  // appear only when set, after currentReleaseID.
  ASSERT_TRUE(host_.Checkin(Ctx(), in, &d));
  EXPECT_EQ(service_.LastBody(),
            R"({"hardware":{"os":"linux","arch":"amd64","cores":0,"ramMB":0},)"
            R"("currentReleaseID":"r1","report":{"releaseID":"r2","status":"tested","passed":0,)"
            R"("total":0,"code":"ok"},"attestation":{"statement":"c3Q=","signature":"c2ln"}})");
}

TEST_F(ServiceTest, CheckinHandsOutTheNewestRelease) {
  std::string digest = "sha256:" + std::string(64, 'd');
  std::string runtime = "llama.cpp/b4000/linux/amd64/" + std::string(64, 'e');
  // canaryCount 1 with the single enrolled host leads the checkin to receive the release as
  // canary, with activate set.
  base::Json publish = {{"canaryCount", 1},
                        {"channel", "production"},
                        {"digest", digest},
                        {"repository", "support"},
                        {"runtimeID", runtime}};
  std::string raw;
  // RawJSON stores the answer text in raw as received, so its own indentation survives.
  ASSERT_TRUE(operator_.Admin(Ctx(), "POST", "releases", &publish, RawJSON(&raw)));
  EXPECT_NE(raw.find("\n  \"id\""), std::string::npos) << "the answer's own layout is kept";
  Desired d;
  ASSERT_TRUE(Checkin(&d));
  ASSERT_TRUE(d.release);
  EXPECT_EQ(d.release->digest, digest);
  EXPECT_EQ(d.release->status, "canary");
  EXPECT_TRUE(d.activate);
}

TEST_F(ServiceTest, RedirectIsTheAnswer) {
  // The service answers with a 302 pointing at another path on the same service.
  Fault(R"({"status":302,"location":"http://)" + service_.Host() + R"(/v1/fleet/elsewhere"})");
  Desired d;
  auto st = Checkin(&d);
  // The redirect is not followed but reported as a failed request with its status; the log must
  // never show the target path.
  EXPECT_EQ(ErrorOf(st), "fleet request failed (HTTP 302)");
  ASSERT_FALSE(st);
  // HTTPStatus recovers the numeric status, here 302, from the error.
  EXPECT_EQ(HTTPStatus(st.error()), 302);
  EXPECT_EQ(service_.Log().find("elsewhere"), std::string::npos) << service_.Log();
}

TEST_F(ServiceTest, ErrorStatus) {
  Fault(R"({"status":503,"body":"{\"error\":\"down\"}"})");
  // An error status fails the call even though the body is JSON, and the body's error text does
  // not change the message.
  auto st = operator_.Admin(Ctx(), "GET", "status", nullptr, {});
  EXPECT_EQ(ErrorOf(st), "fleet request failed (HTTP 503)");
  // A copy of the operator client with a wrong token is refused with 401.
  Client stranger = operator_;
  stranger.token = "wrong";
  st = stranger.Admin(Ctx(), "GET", "status", nullptr, {});
  EXPECT_EQ(ErrorOf(st), "fleet request failed (HTTP 401)");
}

TEST_F(ServiceTest, AnswerSizeLimit) {
  // The service answers with a body of the given size: 1048576 bytes (1 MiB) is still read, and
  // one more byte is refused.
  Fault(R"({"size":1048576})");
  Desired d;
  EXPECT_TRUE(Checkin(&d)) << "exactly 1 MiB is read";
  Fault(R"({"size":1048577})");
  EXPECT_EQ(ErrorOf(Checkin(&d)), "invalid fleet response size");
}

TEST_F(ServiceTest, EmptyAnswer) {
  Fault(R"({"empty":true})");
  // With no output target the call decodes nothing, so an empty body succeeds. Checkin decodes its
  // answer into Desired, so the same empty body fails there.
  EXPECT_TRUE(operator_.Admin(Ctx(), "GET", "status", nullptr, {})) << "no target, no decoding";
  Fault(R"({"empty":true})");
  Desired d;
  EXPECT_EQ(ErrorOf(Checkin(&d)), "invalid fleet response");
  Fault(R"({"body":"not json"})");
  std::string raw;
  // Asking for the raw text still requires the answer to be JSON.
  EXPECT_EQ(ErrorOf(operator_.Admin(Ctx(), "GET", "status", nullptr, RawJSON(&raw))),
            "invalid fleet response");
  Fault(R"({"body":"{\"desired\":[],\"activate\":true}"})");
  // Well-formed JSON of the wrong shape, with desired as an array, also fails as an invalid
  // response.
  EXPECT_EQ(ErrorOf(Checkin(&d)), "invalid fleet response");
}

TEST_F(ServiceTest, DesiredReleaseMustBelongHere) {
  struct Case {
    const char* what;
    const char* field;
    const char* value;
  };
  const Case cases[] = {
      {"upper-case ID", "id", "0A1B2C3D-0000-4000-8000-00000000000F"},
      {"draft", "status", "draft"},
      {"arm64 runtime", "runtimeID",
       "llama.cpp/b4000/linux/arm64/"
       "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},
      {"another repository", "repository", "other"},
  };
  for (const Case& c : cases) {
    // Each case starts from the encoded valid release, breaks one field through its JSON key, and
    // serves the result as the checkin answer.
    base::Json release = base::EncodeJson(ValidRelease());
    release[c.field] = c.value;
    base::Json answer = {{"desired", release}, {"activate", true}};
    Fault(base::ToJSON(base::Json{{"body", base::ToJSON(answer, -1)}}, -1));
    Desired d;
    // The answer is decoded into d and kept even though validation fails, so both d.release and
    // d.activate are set.
    EXPECT_EQ(ErrorOf(Checkin(&d)), "invalid fleet release or assignment") << c.what;
    ASSERT_TRUE(d.release) << c.what << ": the answer is kept";
    EXPECT_TRUE(d.activate);
  }
  // The release's own channel is taken: the enrolled one is not known here.
  base::Json release = base::EncodeJson(ValidRelease());
  release["channel"] = "beta";
  Fault(base::ToJSON(
      base::Json{{"body", base::ToJSON(base::Json{{"desired", release}, {"activate", false}}, -1)}},
      -1));
  Desired d;
  // Validation passes with channel beta, and the channel is kept as served.
  EXPECT_TRUE(Checkin(&d));
  ASSERT_TRUE(d.release);
  EXPECT_EQ(d.release->channel, "beta");
}

TEST_F(ServiceTest, DeadProxyIsNeverUsedForLoopback) {
  // Every proxy variable points at this address and NO_PROXY is unset. If any proxy were honored
  // for the loopback service, the calls below would not reach it.
  const std::string dead = "http://127.0.0.1:9";
  kelto::testing::ScopedEnv env({{"HTTP_PROXY", dead},
                                 {"http_proxy", dead},
                                 {"HTTPS_PROXY", dead},
                                 {"https_proxy", dead},
                                 {"ALL_PROXY", dead},
                                 {"all_proxy", dead},
                                 {"NO_PROXY", std::nullopt},
                                 {"no_proxy", std::nullopt}});
  Desired d;
  EXPECT_TRUE(Checkin(&d));
  std::string raw;
  EXPECT_TRUE(operator_.Admin(Ctx(), "GET", "status", nullptr, RawJSON(&raw)));
  // The raw answer opens with a brace, as the service's JSON does.
  EXPECT_TRUE(raw.starts_with("{")) << raw;
}

TEST_F(ServiceTest, IDsStayInTheirSegment) {
  // Each hostile ID is encoded with PathSegment and must arrive as one unknown segment, giving 404
  // on both the pause route and the delete route.
  for (const char* id : {"x/../../checkin", "a?b=c", "a\nb", "..", "%2e%2e", "a#b"}) {
    base::Json empty = base::Json::object();
    auto st = operator_.Admin(Ctx(), "POST", "releases/" + PathSegment(id) + "/pause", &empty, {});
    EXPECT_EQ(ErrorOf(st), "fleet request failed (HTTP 404)") << id;
    st = operator_.Admin(Ctx(), "DELETE", "hosts/" + PathSegment(id), nullptr, {});
    EXPECT_EQ(ErrorOf(st), "fleet request failed (HTTP 404)") << id;
  }
  for (const std::string& line : base::Split(service_.Log(), "\n")) {
    // Skips blank lines and the fixture's own control requests.
    if (line.empty() || line.starts_with("POST /_test") || line.starts_with("GET /_test")) continue;
    if (line.starts_with("POST /v1/fleet/acme/releases/")) {
      EXPECT_TRUE(line.ends_with("/pause basic:fleet")) << line;
      // 29 is the length of "POST /v1/fleet/acme/releases/" and 18 that of "/pause basic:fleet",
      // so id is exactly the text between them.
      std::string id = line.substr(29, line.size() - 29 - 18);
      EXPECT_EQ(id.find('/'), std::string::npos) << line;
    } else if (line.starts_with("DELETE /v1/fleet/acme/hosts/")) {
      // 28 is the length of "DELETE /v1/fleet/acme/hosts/"; nothing after it may contain a slash.
      EXPECT_EQ(line.substr(28).find('/'), std::string::npos) << line;
    } else {
      // Any other logged request means an ID escaped its segment into another route.
      ADD_FAILURE() << "request outside the two paths: " << line;
    }
  }
}

TEST_F(ServiceTest, EveryRequestIsJSON) {
  Desired d;
  ASSERT_TRUE(Checkin(&d));
  ASSERT_TRUE(operator_.Admin(Ctx(), "GET", "status", nullptr, {}));
  (void)operator_.Admin(Ctx(), "DELETE", "hosts/none", nullptr, {});
  base::Json empty = base::Json::object();
  (void)operator_.Admin(Ctx(), "POST", "releases/none/pause", &empty, {});
  // Untyped must stay 0 after a checkin, bodiless GET and DELETE requests, and a POST.
  EXPECT_EQ(service_.Untyped(), 0);
}

TEST_F(ServiceTest, UnreachableAndBadEndpoint) {
  Client gone = host_;
  // The copy keeps the address of the service that is now stopped.
  service_.Stop();
  Desired d;
  EXPECT_EQ(ErrorOf(gone.Checkin(Ctx(), fleet::Checkin{}, &d)), "fleet service unreachable");
  // A space or newline in the path is refused as an invalid endpoint, and that error wins over the
  // unreachable service.
  EXPECT_EQ(ErrorOf(gone.Call(Ctx(), "GET", "/v1/a b", nullptr, {}, Auth::kBasic)),
            "invalid fleet endpoint");
  EXPECT_EQ(ErrorOf(gone.Call(Ctx(), "GET", "/v1/a\nb", nullptr, {}, Auth::kBasic)),
            "invalid fleet endpoint");
}

TEST_F(ServiceTest, CancelledCallKeepsItsCode) {
  // The service delays its answer by 3000 ms, while the context allows only 200 ms.
  Fault(R"({"delayMs":3000})");
  auto ctx = base::Context::Background()->WithTimeout(std::chrono::milliseconds(200));
  Desired d;
  auto st = host_.Checkin(*ctx, fleet::Checkin{}, &d);
  // The message matches an unreachable service, but the error keeps the deadline code, so a
  // timeout can still be told apart.
  EXPECT_EQ(ErrorOf(st), "fleet service unreachable");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Code::kDeadline)) << static_cast<int>(st.error().code());
}

}  // namespace
}  // namespace kelto::fleet
