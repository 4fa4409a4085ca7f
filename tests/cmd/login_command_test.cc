// login, logout and whoami through the real binary against the device
// sign-in stand-in, and the small rules they are made of.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "cmd/login.h"
#include "kelto/version.h"
#include "login/login.h"
#include "platform/process.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kToken[] = "kv_secret_token_9f3a";

nlohmann::json Answer(int status, const nlohmann::json& body) {
  return {{"status", status}, {"body", body.dump()}};
}

// A device answer with `link` as the complete link (none when empty).
std::string Script(const std::string& link, const std::string& uri = "http://127.0.0.1:$PORT/a",
                   const nlohmann::json& token = {{"access_token", kToken},
                                                  {"org", "acme"},
                                                  {"scope", "pull,push"},
                                                  {"token_type", "bearer"}}) {
  nlohmann::json device{{"device_code", "dc-very-secret"},
                        {"user_code", "WDJB-MJHT"},
                        {"verification_uri", uri},
                        {"expires_in", 600},
                        {"interval", 1}};
  // Only a non-empty link adds the complete form, so Script("") exercises the case where just the
  // base verification_uri is printed.
  if (!link.empty()) device["verification_uri_complete"] = link;
  // Two pending answers before success make the client poll three times; with the one code request
  // that gives the four log lines counted below.
  nlohmann::json pending = Answer(400, {{"error", "authorization_pending"}});
  return nlohmann::json{{"device", Answer(200, device)},
                        {"token", {pending, pending, Answer(200, token)}}}
      .dump();
}

// Runs the real binary against a fresh temporary home per test, so stored credentials never carry
// from one test to the next.
class LoginCommands : public ::testing::Test {
 protected:
  testing::CmdResult Kelto(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env = {}) {
    // The home is set after the caller's entries, so it always wins over a KELTOVAN_HOME passed in
    // env.
    env["KELTOVAN_HOME"] = Home();
    return testing::RunKelto(args, testing::WithoutRegistryEnv(std::move(env)));
  }
  std::string Home() const { return dir_.Join("home"); }
  std::string CredentialsFile() const { return base::JoinPath(Home(), "credentials.json"); }

  testing::TempHome dir_;
};

TEST_F(LoginCommands, SignInShowWhoamiAndLogOut) {
  testing::DeviceLoginServer server(Script("http://127.0.0.1:$PORT/a?code=WDJB-MJHT"));
  ASSERT_TRUE(server.ok());
  const std::string host = server.Host();
  const std::string link = "http://" + host + "/a?code=WDJB-MJHT";

  auto login = Kelto({"login", "https://" + host + "/", "--no-browser", "--name", "ci@box"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "\nTo sign in, open this link in a browser:\n\n  " + link +
                           "\n\nand type this code when asked:  WDJB-MJHT\n"
                           "Only approve it if you started this sign-in yourself.\n\n"
                           "Waiting for approval\u2026 (Ctrl+C to cancel)\n"
                           "\nLogged in to " +
                           host + " as acme (pull and push).\n");
  EXPECT_EQ(login.err, "");
  // Plain http to the loopback registry; one code request, three polls.
  std::string log = server.Log();
  EXPECT_THAT(log, HasSubstr(host + " POST /oauth/device/code client_name=ci%40box\n"));
  // Four lines: the device code request plus three token polls, matching the two pending answers
  // and the final success in the script.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);

  struct stat st {};
  ASSERT_EQ(::stat(CredentialsFile().c_str(), &st), 0);
  // The credentials file holds a live token, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = nlohmann::json::parse(testing::ReadTestFile(CredentialsFile()));
  // The saved entry keeps the full token, org and scope from the answer, plus the --name value as
  // the account; token_type is not stored.
  EXPECT_EQ(
      saved["registries"][host],
      (nlohmann::json{
          {"token", kToken}, {"org", "acme"}, {"scope", "pull,push"}, {"account", "ci@box"}}));

  auto who = Kelto({"whoami", host});
  ASSERT_EQ(who.status, 0) << who.err;
  // whoami shows only an ellipsis and the last four characters of kToken, and the next check makes
  // sure the full token appears nowhere in its output.
  EXPECT_EQ(who.out, host +
                         "\n  org:    acme\n  access: pull,push\n  token:  \u20269f3a\n"
                         "  device: ci@box\n");
  EXPECT_THAT(who.out + who.err, Not(HasSubstr(kToken)));
  // Setting REGISTRY_PASSWORD alone is enough for whoami to warn that environment credentials
  // override the stored login before it prints the stored entry.
  auto env_who = Kelto({"whoami", host}, {{"REGISTRY_PASSWORD", "x"}});
  EXPECT_THAT(env_who.out, ::testing::StartsWith(
                               "Credentials come from the environment (KELTOVAN_REGISTRY_USER / "
                               "PASSWORD), which override any stored login.\n" +
                               host + "\n"));

  // logout accepts a scheme prefix and reduces it to the same host key the login was stored under.
  auto out1 = Kelto({"logout", "http://" + host});
  ASSERT_EQ(out1.status, 0) << out1.err;
  EXPECT_EQ(out1.out, "Logged out of " + host +
                          ".\nTo make the token unusable everywhere, revoke it under Access "
                          "tokens in the dashboard.\n");
  // A second logout is not an error: it exits 0 and says there was nothing to remove.
  auto out2 = Kelto({"logout", host});
  ASSERT_EQ(out2.status, 0) << out2.err;
  EXPECT_EQ(out2.out, "Not logged in to " + host + ".\n");
  auto gone = Kelto({"whoami", host});
  EXPECT_EQ(gone.out, "Not logged in to " + host + ". Run `kelto login`.\n");
  // No server was asked anything by logout or whoami.
  EXPECT_EQ(server.Log(), log);
}

// A token answer with no org and scope "pull": the org is shown as "-" and the access as "pull
// only", and with no complete link the base link is printed instead.
TEST_F(LoginCommands, PullOnlyScopeAndEmptyOrganisation) {
  testing::DeviceLoginServer server(
      Script("", "http://127.0.0.1:$PORT/a", {{"access_token", "abc"}, {"scope", "pull"}}));
  ASSERT_TRUE(server.ok());
  auto login = Kelto({"login", server.Host(), "--no-browser", "--name", "n"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("\n  http://" + server.Host() + "/a\n"));
  EXPECT_THAT(login.out, HasSubstr("\nLogged in to " + server.Host() + " as - (pull only).\n"));
  auto who = Kelto({"whoami", server.Host()});
  EXPECT_EQ(who.out,
            server.Host() + "\n  org:    -\n  access: pull\n  token:  \u2026\n  device: n\n");
}

// Each bad link (user info, a BEL or DEL byte, plain http to a non-loopback host, a script scheme)
// must stop the login with exit 1, nothing on stdout, no token poll and no stored credentials.
TEST_F(LoginCommands, UnsafeLinksAreRefusedBeforeAnythingIsShown) {
  const std::string cases[][2] = {
      {"https://user@example.com/activate", ""},
      {"https://example.com/act\u0007ivate", ""},
      {"https://example.com/act\x7fivate", ""},
      {"http://example.com/activate", ""},
      {"javascript:alert(1)", ""},
      // A safe complete link does not make up for an unsafe base link.
      {"https://example.com/activate", "http://example.com/activate"},
  };
  // An empty uri means Script's default loopback base link; the last case pairs a safe complete
  // link with an unsafe base link, which must still be refused.
  for (const auto& [link, uri] : cases) {
    SCOPED_TRACE(link + " " + uri);
    testing::DeviceLoginServer server(uri.empty() ? Script(link) : Script(link, uri));
    ASSERT_TRUE(server.ok());
    auto login = Kelto({"login", server.Host(), "--no-browser"});
    EXPECT_EQ(login.status, 1);
    EXPECT_EQ(login.out, "");
    EXPECT_EQ(login.err,
              "kelto: the registry returned an unsafe sign-in link; refusing to continue\n");
    EXPECT_THAT(server.Log(), Not(HasSubstr("/oauth/token")));
  }
  EXPECT_FALSE(base::Exists(CredentialsFile()));
}

// Whether `text` holds a character that could steer a terminal: a C0 control
// other than the line feed, DEL, or a C1 control (U+0080 to U+009F).
bool HasRawControl(std::string_view text) {
  // Scans bytes; a C1 control is two bytes in UTF-8, 0xC2 followed by 0x80 to 0x9F, so "\xc2\x9b"
  // is caught as U+009B. Tab counts as raw too.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

TEST_F(LoginCommands, ServerTextsNeverReachTheTerminalRaw) {
  const std::string clear = "\x1b[2J\x1b[H";     // ESC CSI: clear the screen
  const std::string title = "\x1b]0;owned\x07";  // OSC: retitle the window, BEL
  const std::string c1 =
      "\xc2\x9b"
      "31mred";  // the one-character CSI of C1
  const nlohmann::json good{
      {"access_token", kToken}, {"org", "acme"}, {"scope", "pull"}, {"token_type", "bearer"}};
  // Copies the good token answer and replaces one field, so each case differs from a valid answer
  // in exactly one place.
  auto with = [&](const char* key, const std::string& value) {
    nlohmann::json t = good;
    t[key] = value;
    return t;
  };
  // A device answer with only the user code varying; no complete link and no expiry are given.
  auto device = [&](const std::string& code) {
    return Answer(200, {{"device_code", "dc"},
                        {"user_code", code},
                        {"verification_uri", "http://127.0.0.1:$PORT/a"},
                        {"interval", 1}});
  };
  struct Case {
    std::string name;
    nlohmann::json script;
    // When empty, the case checks only that exit, output cleanliness and the absence of
    // credentials hold, with no exact message.
    std::string err;  // after "kelto: "
  } cases[] = {
      {"user code",
       {{"device", device("AB" + clear)}, {"token", {Answer(200, good)}}},
       std::string(login::kErrUnsafeCode)},
      {"organisation",
       {{"device", device("AB-CD")}, {"token", {Answer(200, with("org", title))}}},
       std::string(login::kErrUnsafeToken)},
      {"scope",
       {{"device", device("AB-CD")}, {"token", {Answer(200, with("scope", c1))}}},
       std::string(login::kErrUnsafeToken)},
      {"token",
       {{"device", device("AB-CD")}, {"token", {Answer(200, with("access_token", "t\x07k"))}}},
       std::string(login::kErrUnsafeToken)},
      {"denial",
       {{"device", device("AB-CD")},
        {"token",
         {Answer(400, {{"error", "access_denied"}, {"error_description", "no" + clear}})}}},
       "the request was denied: no\\x1b[2J\\x1b[H"},
      {"refusal to start",
       {{"device", Answer(400, {{"error", "invalid_client"}, {"error_description", title}})},
        {"token", nlohmann::json::array()}},
       "could not start sign-in: \\x1b]0;owned\\a"},
      {"answer that is no JSON",
       {{"device", {{"status", 200}, {"body", "\x1b[2J"}}}, {"token", nlohmann::json::array()}},
       ""},
  };
  // Every case must fail with exit 1, print no raw control on either stream, and leave no
  // credentials file behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DeviceLoginServer server(c.script.dump());
    ASSERT_TRUE(server.ok());
    auto login = Kelto({"login", server.Host(), "--no-browser", "--name", "n"});
    EXPECT_EQ(login.status, 1);
    EXPECT_FALSE(HasRawControl(login.out)) << login.out;
    EXPECT_FALSE(HasRawControl(login.err)) << login.err;
    if (!c.err.empty()) {
      // Escaped forms appear in the expected texts: ESC as \x1b and BEL as \a, so the server's
      // text is still visible but inert.
      EXPECT_EQ(login.err, "kelto: " + c.err + "\n");
    }
    EXPECT_FALSE(base::Exists(CredentialsFile()));
  }

  // A stored login holding such texts (written by another tool, or by hand)
  // is shown escaped.
  testing::WriteTestFile(CredentialsFile(), nlohmann::json{{"registries",
                                                            {{"reg.example",
                                                              {{"token", "abc" + title},
                                                               {"org", "acme" + clear},
                                                               {"scope", c1},
                                                               {"account", "me\x1b[8m"}}}}}}
                                                .dump());
  // Gives the hand-written file the same 0600 mode a login writes, so the only thing unusual about
  // it is its content.
  ASSERT_EQ(::chmod(CredentialsFile().c_str(), 0600), 0);
  auto who = Kelto({"whoami", "reg.example"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out,
            "reg.example\n  org:    acme\\x1b[2J\\x1b[H\n  access: \\u009b31mred\n"
            "  token:  \u2026ned\\a\n  device: me\\x1b[8m\n");
}

TEST_F(LoginCommands, InterruptWhileWaitingStoresNothing) {
  // An earlier login of another registry stays exactly as it was.
  testing::WriteTestFile(CredentialsFile(), R"({"registries":{"other.example":{"token":"old"}}})"
                                            "\n");
  ASSERT_EQ(::chmod(CredentialsFile().c_str(), 0600), 0);
  const std::string before = testing::ReadTestFile(CredentialsFile());

  // The complete link holds shell characters; it must reach the opener as one unchanged argument
  // and be printed verbatim.
  nlohmann::json device{{"device_code", "dc"},
                        {"user_code", "U-1"},
                        {"verification_uri", "http://127.0.0.1:$PORT/a"},
                        {"verification_uri_complete", "http://127.0.0.1:$PORT/a?c=U-1&x=$(id);y"},
                        {"interval", 1}};
  testing::DeviceLoginServer server(
      nlohmann::json{{"device", Answer(200, device)},
                     {"token", {Answer(400, {{"error", "authorization_pending"}})}}}
          .dump());
  ASSERT_TRUE(server.ok());

  // A recording opener first on PATH.
  const std::string bin = dir_.Join("bin");
  const std::string opened = dir_.Join("opened");
  // The fake opener records its argument count and arguments separated by '|', writing to a
  // temporary file and renaming it so the reader never sees a partial file.
  testing::WriteTestFile(base::JoinPath(bin, "xdg-open"),
                         "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + opened + ".tmp\nmv " +
                             opened + ".tmp " + opened + "\n");
  ASSERT_EQ(::chmod(base::JoinPath(bin, "xdg-open").c_str(), 0755), 0);

  const std::string out = dir_.Join("out"), err = dir_.Join("err");
  // Started in the background without --no-browser, so the opener on PATH is run; the registry
  // password variables are blanked so they cannot take part in the login.
  auto child = testing::StartKelto({"login", server.Host()},
                                   {{"KELTOVAN_HOME", Home()},
                                    {"PATH", bin + ":/usr/bin:/bin"},
                                    {"KELTOVAN_REGISTRY_PASSWORD", ""},
                                    {"REGISTRY_PASSWORD", ""}},
                                   out, err);
  ASSERT_TRUE(child) << child.error().message();
  // Signal only once the waiting line is on stdout, so the interrupt lands during polling rather
  // than before the prompt.
  testing::WaitUntil([&] {
    return base::Exists(out) &&
           testing::ReadTestFile(out).find("Waiting for approval") != std::string::npos;
  });
  // One signal, to kelto alone (Child::Signal also signals its group).
  ASSERT_TRUE(platform::SignalProcess(child->pid(), SIGINT));
  auto status = child->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  // An interrupt during the wait is reported as a plain "cancelled" with exit 1, and the printed
  // prompt shows the browser was opened first.
  EXPECT_EQ(status->code, 1) << status->Text();
  EXPECT_EQ(testing::ReadTestFile(err), "kelto: cancelled\n");
  const std::string link = "http://" + server.Host() + "/a?c=U-1&x=$(id);y";
  EXPECT_EQ(testing::ReadTestFile(out),
            "\nTo sign in, open this link in a browser:\n\n  " + link +
                "\n\nand type this code when asked:  U-1\n"
                "Only approve it if you started this sign-in yourself.\n\n"
                "(opened your browser)\nWaiting for approval\u2026 (Ctrl+C to cancel)\n");
  EXPECT_EQ(testing::ReadTestFile(CredentialsFile()), before);

  // The opener got the link as its one argument, and was not waited for.
  testing::WaitUntil([&] { return base::Exists(opened); });
  // "1|" confirms exactly one argument, so the shell characters in the link were not split or run.
  EXPECT_EQ(testing::ReadTestFile(opened), "1|" + link + "|");
}

TEST(LoginRules, HostArg) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"https://reg.example.com/"}, "reg.example.com"},
      {{"reg.example.com"}, "reg.example.com"},
      {{"http://127.0.0.1:5000"}, "127.0.0.1:5000"},
      {{"https://http://x/"}, "x"},
      {{"HTTPS://x"}, "HTTPS://x"},
      {{"x//"}, "x/"},
      {{}, kDefaultRegistry},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(HostArg(args), want) << ::testing::PrintToString(args);
}

TEST(LoginRules, BaseURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:5000", "http://localhost:5000"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"127.0.0.2:80", "https://127.0.0.2:80"},
      {"reg.example.com", "https://reg.example.com"},
      {"localhost.example.com", "https://localhost.example.com"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(BaseURL(host), want) << host;
}

TEST(LoginRules, SafeLoginLink) {
  // https is accepted in any letter case, http only for loopback hosts; any user info (even an
  // empty one before '@'), a tab or newline, another scheme, a relative path or an empty string is
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://reg.example.com/activate?code=AB-CD", true},
      {"HTTPS://reg.example.com/a", true},
      {"http://localhost:8080/a", true},
      {"http://127.0.0.1/a", true},
      {"http://[::1]:9/a", true},
      {"http://reg.example.com/a", false},
      {"http://127.0.0.2/a", false},
      {"https://u:p@reg.example.com/a", false},
      {"https://@reg.example.com/a", false},
      {"https://reg.example.com/a\tb", false},
      {"https://reg.example.com/a\nb", false},
      {"ftp://reg.example.com/a", false},
      {"/activate", false},
      {"", false},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(SafeLoginLink(link), want) << link;
}

TEST(LoginRules, ClientNameAndOrDash) {
  {
    // USER is preferred over USERNAME, an empty USER falls back to USERNAME, and with neither set
    // the name has no '@' part at all.
    testing::ScopedEnv env{{"USER", "ana"}, {"USERNAME", "other"}};
    EXPECT_THAT(ClientName(), ::testing::StartsWith("ana@"));
  }
  {
    testing::ScopedEnv env{{"USER", ""}, {"USERNAME", "bo"}};
    EXPECT_THAT(ClientName(), ::testing::StartsWith("bo@"));
  }
  {
    testing::ScopedEnv env{{"USER", std::nullopt}, {"USERNAME", std::nullopt}};
    EXPECT_EQ(ClientName().find('@'), std::string::npos);
  }
  // OrDash puts "-" in place of an empty value, as whoami and login do for a missing org.
  EXPECT_EQ(OrDash(""), "-");
  EXPECT_EQ(OrDash("acme"), "acme");
}

}  // namespace
}  // namespace kelto::cmd
