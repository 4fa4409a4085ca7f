// What `hub install` and `hub update` print, byte for byte, and the local
// evaluation they keep with the version they activate: each step's command
// line, standard output, standard error and exit status, then the record's
// "evaluation", against golden/hub-install.txt beside this file. The
// llama.cpp stand-in answers; the publisher's host serves the catalog and
// the sources. Only what differs from one run to the next is masked: the
// test's folder, times, report IDs and the stand-in's timings.
// KELTO_UPDATE_GOLDEN=1 rewrites the file.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub_testing.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::WriteTestFile;

std::string Replace(const std::string& text, const char* pattern, const char* with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

class HubGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed-length folder: masked, it keeps every column a path's width
    // sets.
    char tmpl[] = "/tmp/kelto-hubgold-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    weights_ = "GGUF golden weights";
    digest_ = crypto::DigestOf(weights_)->str();
    // The pinned model is already in the store: no model download.
    WriteTestFile(Path("home/blobs/sha256/" + digest_.substr(7)), weights_);
    key_ = hubtest::NewKey(root_, "publisher");
    host_ = std::make_unique<hubtest::HubHost>(Path("host"));
    env_ = {{"KELTOVAN_HOME", Path("home")},
            {"KELTOVAN_HUB_TRUSTED_KEYS", hubtest::TrustFile(root_, {key_})},
            {"KELTOVAN_HUB_CATALOG", ""},
            {"SSL_CERT_FILE", host_->CaFile()},
            {"SSL_CERT_DIR", ""},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(kelto::testing::FakesDir(), "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", "/nonexistent/llama-server"},
            {"KELTO_FAKE_LLAMA_VERSION", "b4321"},
            {"KELTO_FAKE_REPLIES", ""},
            {"KELTO_FAKE_LOAD_MS", "0"},
            {"KELTOVAN_MODEL_DIRS", ""},
            {"OLLAMA_HOST", "127.0.0.1:9"},
            {"OLLAMA_MODELS", Path("ollama")},
            {"HOME", Path("user")},
            {"TMPDIR", Path("tmp")},
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"}};
    ASSERT_TRUE(base::MakeDirs(Path("tmp"), 0700));
  }
  void TearDown() override {
    host_.reset();
    if (!root_.empty()) (void)base::RemoveAll(root_);
  }

  std::string Path(std::string_view rel) const { return base::JoinPath(root_, std::string(rel)); }

  // A release of acme/notes `version` whose two cases `expect` judges,
  // served by the host.
  base::Json Release(const std::string& version, const std::string& expect) {
    std::string manifest =
        "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + version +
        "\nmodels:\n  - source: " + ModelSource() + "\n    sha256: " + digest_.substr(7) +
        "\nentrypoint:\n  type: chat\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n";
    std::string suite =
        "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: notes-acceptance\ncases:\n"
        "  - name: decisions\n    prompt: List the decisions.\n    expect: " +
        expect + "\n  - name: dates\n    prompt: List the dates.\n    expect: " + expect + "\n";
    base::Json model = {{"name", "Tiny Chat"},
                        {"source", ModelSource()},
                        {"digest", digest_},
                        {"bytes", static_cast<int64_t>(weights_.size())},
                        {"license", "Apache-2.0"}};
    return hubtest::HostedRelease(
        *host_, "acme/notes", version,
        hubtest::Pack({{"kelto.yaml", manifest}, {"evals/suite.yaml", suite}}), model);
  }
  std::string ModelSource() const {
    return "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.gguf";
  }
  void Publish(int64_t sequence, const std::vector<base::Json>& releases) {
    base::Json app = hubtest::AppWith("acme/notes", "Meeting Notes", "Decisions", releases);
    hubtest::WriteSigned(base::JoinPath(host_->root(), "hub/catalog.v4.json"),
                         hubtest::Text(hubtest::CatalogOf(sequence, {app})), {key_});
  }

  std::string Mask(std::string text) const {
    text = base::ReplaceAll(text, root_, "<T>");
    text = Replace(text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)", "<TIME>");
    text = Replace(text, R"(\d{8}T\d{6}Z-[A-Za-z0-9._-]+)", "<ID>");
    text = Replace(text, R"(\d+(\.\d+)? ?(ms|s)\b)", "<DURATION>");
    return text;
  }

  void Step(const std::vector<std::string>& args, std::string_view input = {}) {
    CmdResult r = RunKelto(args, env_, input, root_);
    std::string line = "$ kelto";
    for (const std::string& a : args) line += " " + a;
    transcript_ += Mask(line) + "\n";
    if (!input.empty()) transcript_ += "--- stdin\n" + std::string(input);
    auto stream = [&](std::string_view name, const std::string& text) {
      if (text.empty()) return;
      transcript_ += "--- " + std::string(name) + "\n" + Mask(text);
      if (!text.ends_with("\n")) transcript_ += "\n\\ no line feed at the end\n";
    };
    stream("stdout", r.out);
    stream("stderr", r.err);
    transcript_ += "--- status " + std::to_string(r.status) + "\n\n";
  }

  // The active version and its local evaluation, as installed.json keeps
  // them.
  void NoteRecord() {
    auto rec = base::ParseJSON(ReadTestFile(Path("home/hub/apps/acme/notes/installed.json")));
    ASSERT_TRUE(rec);
    base::Json shown = {{"version", (*rec)["version"]}, {"evaluation", (*rec)["evaluation"]}};
    transcript_ += "# installed.json\n" + Mask(base::ToJSON(shown, 2)) + "\n\n";
  }

  void Compare(const std::string& name) {
    const std::string path = std::string(KELTO_TEST_DATA) + "/golden/" + name;
    if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") {
      ASSERT_TRUE(base::MakeDirs(base::DirPath(path), 0755));
      ASSERT_TRUE(base::WriteFile(path, transcript_, 0644));
      return;
    }
    EXPECT_EQ(transcript_, ReadTestFile(path))
        << "rerun with KELTO_UPDATE_GOLDEN=1 to see the difference in git";
  }

  std::string root_, weights_, digest_, transcript_;
  hubtest::SigningKey key_;
  std::unique_ptr<hubtest::HubHost> host_;
  std::map<std::string, std::string> env_;
};

TEST_F(HubGoldenTest, InstallAndUpdate) {
  Publish(1, {Release("1.0.0", "{max_words: 1000}")});
  host_->Start();
  Step({"hub", "install", "acme/notes"});
  NoteRecord();
  Step({"hub", "install", "acme/notes@1.0.0"});
  // A release that fails its tests leaves the earlier one active.
  Publish(2,
          {Release("1.0.0", "{max_words: 1000}"), Release("1.1.0", "{equals: zq-never-said-qz}")});
  Step({"hub", "update", "acme/notes"});
  NoteRecord();
  // Without an engine the download is asked for, and refused.
  env_["KELTOVAN_LLAMA_CLI"] = "/nonexistent/llama-cli";
  Step({"hub", "install", "acme/notes@1.1.0"}, "n\n");
  Compare("hub-install.txt");
}

}  // namespace
}  // namespace kelto::hub
