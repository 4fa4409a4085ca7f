// A release rolled out to two hosts through the fleet service stand-in, each
// host testing it on the real llama.cpp runtime package with the tiny chat
// model: the canary activates at once, the other host waits for the
// canary's report, and the signed reports verify.

#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "fleet/state.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::FleetPeers;

// Runs the kelto command line under separate host homes against the fleet service held by peers_.
// runtime_ stays empty until the test packs a runtime, and Release must not run before that.
class RolloutTest : public ::testing::Test {
 protected:
  // Stops before anything runs if the peers did not start or no llama.cpp binary is found. The
  // model is the quiet variant kept beside the tiny model, and the tmp folder made here becomes
  // the TMPDIR of every command.
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    bin_ = kelto::testing::PeerLlamaBin();
    ASSERT_NE(bin_, "");
    model_ = base::JoinPath(base::DirPath(kelto::testing::PeerTinyModel()), "tiny-chat-quiet.gguf");
    ASSERT_TRUE(base::MakeDirs(peers_.tmp.Join("tmp"), 0700));
  }

  // Each call runs one fleet subcommand for one home, so it relies on SetUp having made the tmp
  // folder.
  kelto::testing::CmdResult Fleet(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), "fleet");
    return peers_.Kelto(home, args, {{"TMPDIR", peers_.tmp.Join("tmp")}});
  }

  // Publishes support:<version> with the tiny model and a suite that checks
  // the answer's shape only; gives the release's ID.
  std::string Release(const std::string& version) {
    // Each version gets its own unit folder, so publishing 1.0.1 leaves the 1.0.0 files alone.
    const std::string dir = peers_.tmp.Join("unit-" + version);
    kelto::testing::WriteUnit(dir, "support", version,
                              "models:\n  - source: " + model_ + "\n    context: 512\n" +
                                  "entrypoint:\n  system_prompt: Be brief.\n" +
                                  "installation:\n  targets:\n"
                                  "    - {os: linux, arch: amd64, device: cpu}\n");
    // With at most eight tokens, no answer can reach a thousand words, so the single case passes
    // whatever the model says.
    WriteTestFile(dir + "/evals/suite.yaml",
                  "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: shape\nmax_tokens: 8\n"
                  "cases:\n  - name: answers\n    prompt: Say hi\n"
                  "    expect: {max_words: 1000}\n");
    return FleetPeers::ReleasedID(
        peers_.ReleaseDir(dir, version, runtime_, {{"TMPDIR", peers_.tmp.Join("tmp")}}));
  }

  // Uses EXPECT rather than ASSERT, so a failing sync still hands its output back for the caller's
  // comparison.
  std::string Sync(const std::string& home) {
    auto r = Fleet(home, {"sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The expected output of a sync that changed something. A sync that changed nothing prints a
  // "current" line without the code field, which the test writes out inline.
  std::string Line(std::string_view status, const std::string& id) {
    return "{\"status\":\"" + std::string(status) + "\",\"releaseID\":\"" + id +
           "\",\"code\":\"ok\"}\n";
  }

  FleetPeers peers_;
  std::string bin_, model_, runtime_;
};

TEST_F(RolloutTest, CanaryFirstThenTheRest) {
  // Both hosts join before any release exists, so both receive the same first release.
  for (const char* host : {"h1", "h2"}) {
    auto r = Fleet(host, {"join", peers_.Reference(), "--name", host});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string archive = peers_.tmp.Join("llama.tar.gz");
  // One archive is packed and imported into each home, and each import must yield the same runtime
  // ID that the release names.
  runtime_ = testing::PackRuntime(bin_, archive);
  for (const char* host : {"h1", "h2"})
    ASSERT_EQ(testing::ImportRuntime(peers_.tmp.Join(host), archive), runtime_);

  const std::string first = Release("1.0.0");
  // h1 activates at once, while h2 only reports waiting until h1's report has reached the service.
  EXPECT_EQ(Sync("h1"), Line("activated", first));
  EXPECT_EQ(Sync("h2"), Line("waiting", first));
  // h1's report reaches the service; then h2 may activate what it tested,
  // without fetching the model again.
  EXPECT_EQ(Sync("h1"), "{\"status\":\"current\",\"releaseID\":\"" + first + "\"}\n");
  EXPECT_EQ(Sync("h2"), Line("activated", first));
  EXPECT_EQ(Sync("h2"), "{\"status\":\"current\",\"releaseID\":\"" + first + "\"}\n");
  // The model's digest appears in the blob URL, so the pattern matches only fetches of that model
  // made with the fleet's basic credentials.
  const std::string model_hex(crypto::DigestOf(ReadTestFile(model_))->hex());
  std::regex get("GET /v2/acme/support/blobs/sha256:" + model_hex + " basic:fleet");
  const std::string log = peers_.service.Log();
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), get), std::sregex_iterator()), 2)
      << "one fetch of the model per host";

  // The operator fetches the first release's record and verifies the signed report of each host;
  // the suite's single case shows as 1/1.
  const std::string record = peers_.tmp.Join("r.json");
  auto fetched = Fleet("operator", {"record", peers_.Org(), first, "-o", record});
  ASSERT_EQ(fetched.status, 0) << fetched.err << fetched.out;
  auto verified = Fleet("operator", {"verify", record});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("  h1                   verified\n"), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("  h2                   verified\n"), std::string::npos);
  EXPECT_NE(verified.out.find("passed \u00b7 1/1 tests"), std::string::npos);

  auto ran = Fleet("h1", {"run", "-p", "hi", "-n", "8"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The run's answer on stdout must end in a newline.
  EXPECT_TRUE(ran.out.ends_with("\n"));
  // Stderr must be exactly one line naming the runtime and CPU device, followed by a token count.
  EXPECT_TRUE(
      std::regex_match(ran.err, std::regex("llama\\.cpp/server on CPU \u00b7 [0-9]+ tokens\n")))
      << ran.err;

  // Two more releases: h1 keeps the active and the previous one only.
  const std::string second = Release("1.0.1");
  EXPECT_EQ(Sync("h1"), Line("activated", second));
  const std::string third = Release("1.0.2");
  EXPECT_EQ(Sync("h1"), Line("activated", third));
  // After three releases, h1 keeps only the folders of the second and third. Directory order is
  // not fixed, so both lists are sorted before they are compared.
  auto homes = base::ReadDirNamesIfAny(base::JoinPath(Root(peers_.tmp.Join("h1")), "releases"));
  ASSERT_TRUE(homes);
  std::sort(homes->begin(), homes->end());
  std::vector<std::string> want = {second, third};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*homes, want);
  auto state = LoadState(peers_.tmp.Join("h1"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->active->release.id, third);
  EXPECT_EQ(state->previous->release.id, second);
  // No process tied to the test's temp tree may be left running, including the server started by
  // the run.
  EXPECT_EQ(kelto::testing::ProcessesWith(peers_.tmp.path()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kelto::fleet
