// The operator's fleet commands against the fleet service stand-in in front
// of Debian's docker-registry: publishing with the warnings about the
// channel's hosts, rolling back, pausing, removing and listing, and the
// refusals that send nothing.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using testing::FleetPeers;
using testing::SomeRuntimeID;

class OperatorTest : public ::testing::Test {
 protected:
  // Every test talks to the peers, so a failed start stops the test here instead of failing later
  // against services that are not there.
  void SetUp() override { ASSERT_TRUE(peers_.ok()); }

  // A sealed unit with two candidates of 2 and 3 MiB: a host of 1 MB runs
  // neither.
  std::string TwoCandidates() {
    const std::string dir = peers_.tmp.Join("unit");
    // 2 << 20 is 2,097,152 bytes (2 MiB) and 3 << 20 is 3,145,728 bytes (3 MiB); both are far
    // above a 1 MB host.
    kelto::testing::WriteTestFile(dir + "/weights/small.gguf", std::string(2 << 20, 's'));
    kelto::testing::WriteTestFile(dir + "/weights/large.gguf", std::string(3 << 20, 'l'));
    // Candidate sources are absolute paths under dir, so the unit is valid only while peers_.tmp
    // exists; "support" becomes the repository named in release bodies.
    kelto::testing::WriteUnit(dir, "support", "1.0.0",
                              "models:\n  - id: main\n    candidates:\n"
                              "      - source: " +
                                  dir +
                                  "/weights/small.gguf\n"
                                  "      - source: " +
                                  dir +
                                  "/weights/large.gguf\n"
                                  "entrypoint:\n  system_prompt: Be brief.\n"
                                  "installation:\n  targets:\n"
                                  "    - {os: linux, arch: amd64, device: cpu}\n");
    return dir;
  }

  // Prepends "fleet", so {"release", ref} runs `kelto fleet release ref`; signed_in=false runs the
  // command without credentials, which only the refusal test uses.
  kelto::testing::CmdResult Fleet(const std::vector<std::string>& args, bool signed_in = true) {
    std::vector<std::string> all = {"fleet"};
    all.insert(all.end(), args.begin(), args.end());
    return peers_.Kelto("home", all, {}, signed_in);
  }

  FleetPeers peers_;
};

// h1 (1 MB) cannot run the 2 MiB candidate and draws the warning, h2 (64000 MB) fits, and the 1 MB
// host in "beta" stays silent because the release goes to production.
TEST_F(OperatorTest, ReleaseWarnsAboutHostsAndPublishes) {
  const std::string digest = peers_.Publish(TwoCandidates(), "home", "1.0.0");
  peers_.SeedHost("h1", 1);
  peers_.SeedHost("h2", 64000);
  peers_.SeedHost("other-channel", 1, "beta");

  // Neither --channel nor --canaries is given, so the body below shows the defaults: channel
  // production and one canary.
  auto r = Fleet({"release", peers_.Reference(), "--digest", digest, "--runtime", SomeRuntimeID()});
  EXPECT_EQ(r.err,
            "warning: no candidate model fits h1 (1 MB); it will keep its current release\n");
  ASSERT_EQ(r.status, 0);
  // The body's keys come in alphabetical order and name the repository only as "support".
  EXPECT_EQ(peers_.service.LastBody(),
            "{\"canaryCount\":1,\"channel\":\"production\",\"digest\":\"" + digest +
                "\",\"repository\":\"support\",\"runtimeID\":\"" + SomeRuntimeID() + "\"}");
  // The reply as the service sent it (indented), with a line feed.
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
  // Besides the exact layout checked above, the reply must also parse as JSON and carry the
  // published digest with the canary status.
  auto reply = base::ParseJSON(r.out);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["digest"], digest);
  EXPECT_EQ((*reply)["status"], "canary");
}

// A digest of 64 sevens that was never pushed: the host check cannot find it, but the release is
// still sent and the command exits 0. --canaries 1000 is the upper bound of the accepted 1-1000
// range.
TEST_F(OperatorTest, UnpushedDigestStillPublishes) {
  const std::string digest = "sha256:" + std::string(64, '7');
  auto r = Fleet({"release", peers_.Reference(), "--digest", digest, "--runtime", SomeRuntimeID(),
                  "--channel", "beta", "--canaries", "1000"});
  EXPECT_EQ(r.err,
            "warning: could not check the artifact against this channel's hosts: artifact not "
            "found in the registry\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(peers_.service.LastBody(),
            "{\"canaryCount\":1000,\"channel\":\"beta\",\"digest\":\"" + digest +
                "\",\"repository\":\"support\",\"runtimeID\":\"" + SomeRuntimeID() + "\"}");
}

// Each case sits just outside a rule: 0 and 1001 canaries, an uppercase channel, an empty channel,
// an uppercase hex digest, an arm64 runtime, a digest without "sha256:", a missing --digest, and
// references with too few or too many parts.
TEST_F(OperatorTest, RefusalsSendNothing) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string kRollout = "kelto: valid channel and 1-1000 canaries required\n";
  const std::string kImmutable =
      "kelto: an immutable --digest and Linux amd64 CPU --runtime ID are required\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string ref = peers_.Reference();
  const std::string arm = "llama.cpp/b4600/linux/arm64/" + std::string(64, 'e');
  const Case cases[] = {
      {{"release", ref, "--digest", digest, "--runtime", SomeRuntimeID(), "--canaries", "0"},
       kRollout},
      {{"release", ref, "--digest", digest, "--runtime", SomeRuntimeID(), "--canaries", "1001"},
       kRollout},
      {{"release", ref, "--digest", digest, "--runtime", SomeRuntimeID(), "--channel", "Prod"},
       kRollout},
      {{"rollback", ref, "--canaries", "0"}, kRollout},
      {{"rollback", ref, "--channel", ""}, kRollout},
      {{"release", ref, "--digest", "sha256:" + std::string(64, 'A'), "--runtime", SomeRuntimeID()},
       kImmutable},
      {{"release", ref, "--digest", digest, "--runtime", arm}, kImmutable},
      {{"release", ref, "--digest", std::string(64, 'a'), "--runtime", SomeRuntimeID()},
       kImmutable},
      {{"release", ref, "--runtime", SomeRuntimeID()},
       "kelto: required flag(s) \"digest\" not set\n"},
      {{"release", peers_.service.Host() + "/acme", "--digest", digest, "--runtime",
        SomeRuntimeID()},
       "kelto: repository must be registry/organization/repository, without a tag or digest\n"},
      {{"list", ref}, "kelto: organization must be registry/organization\n"},
      {{"pause", "127.0.0.1", "x"}, "kelto: organization must be registry/organization\n"},
  };
  const std::string before = peers_.service.Log();
  for (const Case& c : cases) {
    auto r = Fleet(c.args);
    // The failing case's arguments are printed as JSON to tell the cases apart.
    EXPECT_EQ(r.err, c.err) << base::ToJSON(base::Json(c.args), -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // Each subcommand gets arguments that pass every other check (an id "x" for pause and remove, a
  // digest and runtime for release), so only the missing sign-in can refuse it.
  for (const char* cmd : {"list", "pause", "remove", "release", "rollback"}) {
    std::vector<std::string> args = {cmd, peers_.Org()};
    if (std::string(cmd) == "pause" || std::string(cmd) == "remove") args.push_back("x");
    if (std::string(cmd) == "release" || std::string(cmd) == "rollback") {
      args = {cmd, ref};
      if (std::string(cmd) == "release")
        args.insert(args.end(), {"--digest", digest, "--runtime", SomeRuntimeID()});
    }
    auto r = Fleet(args, /*signed_in=*/false);
    EXPECT_EQ(r.err, "kelto: sign in with kelto login before managing the fleet\n") << cmd;
  }
  // Reading the log appends its own "GET /_test/log" line, so exactly one such line after the
  // snapshot means nothing else arrived.
  EXPECT_EQ(peers_.service.Log(), before + "GET /_test/log -\n");
}

TEST_F(OperatorTest, RollbackPauseRemoveAndList) {
  const std::string h1 = peers_.SeedHost("h1", 8000);
  auto first = Fleet({"release", peers_.Reference(), "--digest", "sha256:" + std::string(64, '1'),
                      "--runtime", SomeRuntimeID()});
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = Fleet({"release", peers_.Reference(), "--digest", "sha256:" + std::string(64, '2'),
                       "--runtime", SomeRuntimeID()});
  ASSERT_EQ(second.status, 0) << second.err;
  // The second release's id is kept for the pause request and its log line.
  const std::string second_id = (*base::ParseJSON(second.out))["id"];

  // The stand-in names the release it replaces only when one was active.
  base::Json active = *base::ParseJSON(first.out);
  // The copy keeps the first release's digest ('1' repeated) but gets a distinct id and the active
  // status, so the third release replaces an active one.
  active["status"] = "active";
  active["id"] = "0a1b2c3d-0000-4000-8000-0000000000aa";
  peers_.service.Control("releases",
                         base::ToJSON(base::Json{{"org", "acme"}, {"release", active}}, -1));
  auto third = Fleet({"release", peers_.Reference(), "--digest", "sha256:" + std::string(64, '3'),
                      "--runtime", SomeRuntimeID()});
  ASSERT_EQ(third.status, 0) << third.err;

  // The rollback body below carries no digest or runtime; the reply's digest is the one from the
  // release injected as active.
  auto rollback = Fleet({"rollback", peers_.Reference(), "--canaries", "2"});
  EXPECT_EQ(rollback.err, "");
  ASSERT_EQ(rollback.status, 0);
  EXPECT_EQ(peers_.service.LastBody(),
            R"({"canaryCount":2,"channel":"production","repository":"support"})");
  auto rolled = base::ParseJSON(rollback.out);
  ASSERT_TRUE(rolled);
  EXPECT_EQ((*rolled)["digest"], "sha256:" + std::string(64, '1'));

  auto pause = Fleet({"pause", peers_.Org(), second_id});
  EXPECT_EQ(pause.out, "");
  EXPECT_EQ(pause.err, "");
  EXPECT_EQ(pause.status, 0);
  // Pausing sends an empty object and prints nothing.
  EXPECT_EQ(peers_.service.LastBody(), "{}");

  auto remove = Fleet({"remove", peers_.Org(), h1});
  EXPECT_EQ(remove.out, "");
  EXPECT_EQ(remove.status, 0) << remove.err;
  // A second removal of the same host reaches the service and its 404 comes back as the command's
  // error.
  auto again = Fleet({"remove", peers_.Org(), h1});
  EXPECT_EQ(again.err, "kelto: fleet request failed (HTTP 404)\n");

  auto list = Fleet({"list", peers_.Org()});
  ASSERT_EQ(list.status, 0) << list.err;
  // The host list is empty because h1 was removed above.
  EXPECT_TRUE(list.out.starts_with("{\n  \"organization\": \"acme\",\n  \"hosts\": [],\n"))
      << list.out;
  auto doc = base::ParseJSON(list.out);
  ASSERT_TRUE(doc);
  // Only the second release was paused, so the entry at index 1 shows the pause in the status
  // listing.
  EXPECT_EQ((*doc)["releases"][1]["status"], "paused");

  const std::string log = peers_.service.Log();
  // Each request must appear somewhere in the log with the basic:fleet credential tag; their order
  // is not checked.
  for (const std::string& line : std::vector<std::string>{
           "POST /v1/fleet/acme/rollback basic:fleet\n",
           "POST /v1/fleet/acme/releases/" + second_id + "/pause basic:fleet\n",
           "DELETE /v1/fleet/acme/hosts/" + h1 + " basic:fleet\n",
           "GET /v1/fleet/acme/status basic:fleet\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(peers_.service.Untyped(), 0);
}

}  // namespace
}  // namespace kelto::fleet
