// What `kelto fleet sync` prints and reports, byte for byte, for releases
// prepared on the llama-server stand-in's runtime package: a release that
// passes, one with a failing case, a documents app, a unit whose tool the
// model calls, and one that chooses among candidates; then `fleet run` and
// `fleet status` on what is active. Each step's command line, standard
// output, standard error, exit status and the evaluation the service was
// sent are checked against golden/sync.txt beside this file, with only what
// differs from one run to the next masked. KELTO_UPDATE_GOLDEN=1 rewrites
// the file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fleet_testing.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::FleetPeers;

std::string Sub(const std::string& text, const char* pattern, const char* with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

class SyncGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    ASSERT_TRUE(base::MakeDirs(peers_.tmp.Join("tmp"), 0700));
    auto joined = Fleet("h1", {"join", peers_.Reference(), "--name", "h1"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string archive = peers_.tmp.Join("stand-in.tar.gz");
    runtime_ = testing::PackRuntime(testing::StandInLlamaBin(peers_.tmp.path()), archive);
    ASSERT_EQ(testing::ImportRuntime(peers_.tmp.Join("h1"), archive), runtime_);
    // Every answer is "ok" unless a rule says otherwise.
    WriteTestFile(
        peers_.tmp.Join("replies.json"),
        base::ToJSON(
            base::Json{
                {"replies",
                 {{{"match", "Question 2"},
                   {"model", testing::Hex(std::string(4096, 'f'))},
                   {"text", "no"}},
                  {{"match", "Use the tool"},
                   {"in", "last"},
                   {"tool_calls",
                    {{{"id", "c1"}, {"name", "lookup"}, {"arguments", base::Json::object()}}}}},
                  {{"match", "lockout"},
                   {"text",
                    "{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The "
                    "code is 4471 ok.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":"
                    "\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"}},
                  {{"match", "Question 2"},
                   {"model", testing::Hex(std::string(4096, 'w'))},
                   {"text", "nope"}},
                  {{"text", "ok"}}}}},
            -1));
  }

  kelto::testing::CmdResult Fleet(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), "fleet");
    return peers_.Kelto(home, args,
                        {{"TMPDIR", peers_.tmp.Join("tmp")},
                         {"KELTO_FAKE_REPLIES", peers_.tmp.Join("replies.json")},
                         {"KELTO_FAKE_LOG", ""},
                         {"KELTO_FAKE_LOAD_MS", "0"},
                         {"KELTO_DEVICE_ID", ""}});
  }

  // Publishes support:<version>, a unit of `body` (after its name and
  // version) with `suite` and `files`, and releases it on the stand-in's
  // runtime; gives the release's ID.
  std::string Release(const std::string& version, const std::string& body, const std::string& suite,
                      const std::map<std::string, std::string>& files = {}) {
    const std::string dir = peers_.tmp.Join("unit-" + version);
    kelto::testing::WriteUnit(dir, "support", version,
                              body +
                                  "installation:\n  targets:\n"
                                  "    - {os: linux, arch: amd64, device: cpu}\n");
    WriteTestFile(dir + "/evals/suite.yaml", suite);
    for (const auto& [name, data] : files) {
      WriteTestFile(base::JoinPath(dir, name), data);
      if (name.ends_with(".sh")) {
        EXPECT_EQ(::chmod(base::JoinPath(dir, name).c_str(), 0755), 0);
      }
    }
    return FleetPeers::ReleasedID(
        peers_.ReleaseDir(dir, version, runtime_, {{"TMPDIR", peers_.tmp.Join("tmp")}}));
  }

  // A model file of `size` bytes of `fill` named `name` under the test folder.
  std::string Weights(const std::string& name, size_t size, char fill) {
    const std::string path = peers_.tmp.Join("weights/" + name);
    WriteTestFile(path, std::string(size, fill));
    return path;
  }

  std::string Mask(std::string text) const {
    text = base::ReplaceAll(text, peers_.tmp.path(), "<T>");
    text = base::ReplaceAll(text, runtime_, "<RUNTIME>");
    text = Sub(text, R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", "<UUID>");
    text = Sub(text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))", "<TIME>");
    text = Sub(text, R"(sha256:[0-9a-f]{64})", "sha256:<DIGEST>");
    text = Sub(text, R"(127\.0\.0\.1:\d+)", "127.0.0.1:<PORT>");
    text = Sub(text, R"x("(signature|hostKey|publicKey|payload)":"[^"]*")x", "\"$1\":\"<X>\"");
    text = Sub(text, R"("tokPerSec":[0-9.e+-]+)", "\"tokPerSec\":<N>");
    return text;
  }

  void Step(const std::string& home, const std::vector<std::string>& args) {
    auto r = Fleet(home, args);
    transcript_ += Mask("$ kelto fleet " + base::Join(args, " ")) + "\n";
    if (!r.out.empty()) transcript_ += "--- stdout\n" + Mask(r.out);
    if (!r.err.empty()) transcript_ += "--- stderr\n" + Mask(r.err);
    transcript_ += "--- status " + std::to_string(r.status) + "\n";
  }

  // A sync of h1 and the evaluation it sent the service, when it sent one.
  void Sync() {
    const std::string before = peers_.service.LastBody();
    Step("h1", {"sync"});
    const std::string sent = peers_.service.LastBody();
    if (sent != before) {
      auto doc = base::ParseJSON(sent);
      if (doc && doc->is_object()) {
        // The host's own hardware, and the signed statement as what it says.
        doc->erase("hardware");
        if (doc->contains("attestation")) {
          auto& a = (*doc)["attestation"];
          auto said = base::Base64Decode(a.value("statement", ""));
          if (said) {
            if (auto statement = base::ParseJSON(*said)) a["statement"] = *statement;
          }
          a.erase("signature");
        }
      }
      transcript_ += "--- sent\n" + Mask(doc ? doc->dump(2) : sent) + "\n";
    }
    transcript_ += "\n";
  }

  void Note(std::string_view text) { transcript_ += "# " + std::string(text) + "\n"; }

  void ExpectGolden() {
    const std::string path = std::string(KELTO_TEST_DATA) + "/golden/sync.txt";
    if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") WriteTestFile(path, transcript_);
    EXPECT_EQ(transcript_, ReadTestFile(path));
  }

  FleetPeers peers_;
  std::string runtime_;
  std::string transcript_;
};

constexpr char kSuite[] =
    "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: acceptance\nmax_tokens: 8\ncases:\n"
    "  - name: c1\n    prompt: Question 1\n    expect: {contains: [ok]}\n"
    "  - name: c2\n    prompt: Question 2\n    expect: {contains: [ok]}\n";

TEST_F(SyncGoldenTest, Releases) {
  const std::string system = "entrypoint:\n  system_prompt: Be brief.\n";
  Note("a release whose cases pass");
  Release(
      "1.0.0",
      "models:\n  - source: " + Weights("good.gguf", 4096, 'g') + "\n    context: 512\n" + system,
      kSuite);
  Sync();
  Sync();

  Note("a release with a failing case");
  Release("1.0.1", "models:\n  - source: " + Weights("fails.gguf", 4096, 'f') + "\n" + system,
          kSuite);
  Sync();

  Note("a documents app answering from the documents it ships");
  Release("1.0.2",
          "capabilities: [documents]\nmodels:\n  - source: " + Weights("docs.gguf", 4096, 'd') +
              "\n" + system + "documents:\n  sources: [docs/guide.md]\n",
          "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: lockout\ncases:\n"
          "  - name: code\n    prompt: What is the lockout code?\n"
          "    expect: {contains: ['4471']}\n",
          {{"docs/guide.md",
            "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n\n# Reset\n\nHold "
            "the reset button for ten seconds.\n"}});
  Sync();
  Step("h1", {"run", "-p", "What is the lockout code?"});
  transcript_ += "\n";

  Note("a unit whose script tool the model calls");
  Release("1.0.3",
          "models:\n  - source: " + Weights("tools.gguf", 4096, 't') + "\n" + system +
              "tools:\n  - name: lookup\n    description: Looks it up\n    exec:\n"
              "      type: script\n      command: [./lookup.sh]\n",
          "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: tools\ncases:\n"
          "  - name: called\n    prompt: Use the tool\n    expect: {contains: [ok]}\n",
          {{"lookup.sh", "#!/bin/sh\necho found it\n"}});
  Sync();
  Step("h1", {"run", "-p", "Use the tool", "-n", "16"});
  transcript_ += "\n";

  Note("candidates: the weak one fails a case, the other is kept");
  Release(
      "1.0.4",
      "models:\n  - id: main\n    candidates:\n      - source: " + Weights("weak.gguf", 4096, 'w') +
          "\n      - source: " + Weights("strong.gguf", 8192, 's') + "\n" + system,
      kSuite);
  Sync();
  Step("h1", {"status"});
  ExpectGolden();
}

}  // namespace
}  // namespace kelto::fleet
