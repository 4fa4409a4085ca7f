// The Hub on a running `kelto studio`: behind its token, a file import kept
// as a plan until the studio stops, and its stale imports gone at start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpd/httpd_testing.h"
#include "hub_fixture.h"
#include "platform/process.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using httpd::Curl;
using httpd::CurlAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The model every Hub test here pins: its digest is taken over "studio weights", and its 14 bytes
// are that string's length (6 + 1 + 7), so a blob holding exactly that text matches it.
const hub::Model kStudioModel{.name = "Tiny Chat",
                              .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/t.gguf",
                              .digest = crypto::DigestOf("studio weights")->str(),
                              .bytes = 14,
                              .license = "Apache-2.0"};

// Runs a real studio process against the fixture's published catalog and talks to it over HTTP
// with the token the studio prints.
class HubStudioTest : public testhub::HubFixture {
 protected:
  // Starts `kelto studio` on a project folder with the test's catalog
  // (and `more` in its environment) and waits for its link.
  void Start(const std::map<std::string, std::string>& more = {}) {
    // The studio is pointed at this folder as its project, so it has to exist before the process
    // starts.
    ASSERT_TRUE(base::MakeDirs(dir_.Join("project"), 0755));
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    // An empty model path list and a bare PATH keep the child from finding models or tools outside
    // the test.
    std::map<std::string, std::string> env = {{"KELTOVAN_MODEL_DIRS", ""},
                                              {"PATH", "/usr/bin:/bin"}};
    // insert keeps existing keys, so `more` can add variables but cannot override these two.
    env.insert(more.begin(), more.end());
    auto child = kelto::testing::StartKelto(
        {"studio", "--no-browser", "--addr", "127.0.0.1:" + std::to_string(*port), "--hub-catalog",
         catalog_, dir_.Join("project")},
        env, dir_.Join("studio.out"), dir_.Join("studio.err"));
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
    // The token is exactly 64 lowercase hex characters, and group 1 keeps only host and port for
    // base_.
    const std::regex link(R"(http://(127\.0\.0\.1:[0-9]+)/#token=([0-9a-f]{64}))");
    // Ends early should the studio die before it prints its link.
    kelto::testing::WaitUntil([&] {
      std::smatch m;
      // Reads the studio's stdout again on every poll, since the link can appear at any point
      // while it starts.
      const std::string out = base::ReadFileLimited(dir_.Join("studio.out"), 1 << 20).value_or("");
      if (std::regex_search(out, m, link)) {
        base_ = "http://" + m[1].str();
        token_ = m[2];
        return true;
      }
      // Returning true on exit stops the wait at once, instead of waiting until the timeout.
      return !child_.running();
    });
    // Fails here, with the studio's stderr attached, when it exited without printing a link.
    ASSERT_TRUE(!token_.empty() || child_.running())
        << base::ReadFileLimited(dir_.Join("studio.err"), 1 << 20).value_or("");
    // Covers the other failure: the studio is still running, but no link showed up before the wait
    // ended.
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    // Tests that already stopped the studio skip this; any studio still running is killed and
    // reaped so no process outlives the test.
    if (child_.running()) {
      child_.Signal(SIGKILL);
      (void)child_.Wait();
    }
  }
  CurlAnswer Get(const std::string& path) {
    return Curl({"-H", "Authorization: Bearer " + token_}, base_ + path);
  }
  // The body is sent from a file with --data-binary, so curl passes the JSON bytes through
  // unchanged.
  CurlAnswer Post(const std::string& path, const std::string& body_file) {
    return Curl({"-H", "Authorization: Bearer " + token_, "-H", "Content-Type: application/json",
                 "--data-binary", "@" + body_file},
                base_ + path);
  }

  platform::Child child_;
  std::string base_, token_;
};

TEST_F(HubStudioTest, ImportedFilesLastAsLongAsTheStudio) {
  const std::string archive = NotesArchive("1.0.0", kStudioModel);
  Publish(hubtest::CatalogOf(1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes",
                                                  {ReleaseOf("1.0.0", archive, kStudioModel)})}));
  // Left by a studio that did not stop: one stale, one recent.
  const std::string hub_dir = base::JoinPath(home_, "hub");
  kelto::testing::WriteTestFile(hub_dir + "/.import-stale.tar.gz", "s");
  kelto::testing::WriteTestFile(hub_dir + "/.import-recent.tar.gz", "r");
  // Backdates the stale file by 31 minutes, so the cleanup at start removes it and keeps the file
  // written just now.
  const time_t old = time(nullptr) - 31 * 60;
  utimbuf times{old, old};
  ASSERT_EQ(utime((hub_dir + "/.import-stale.tar.gz").c_str(), &times), 0);
  Start();
  // Only the recent leftover survives start, which shows that age, and not just presence, decides
  // what goes.
  EXPECT_THAT(ImportFiles(), ElementsAre(".import-recent.tar.gz"));
  // Removed so the single import file counted after the upload is the one this studio wrote.
  ASSERT_TRUE(base::RemoveFile(hub_dir + "/.import-recent.tar.gz"));

  // Every Hub route is behind the token.
  EXPECT_EQ(Curl({}, base_ + "/api/readiness").status, 401);
  // The same route answers 200 once the bearer token is sent, so the 401 came from the missing
  // token.
  EXPECT_EQ(Get("/api/readiness").status, 200);

  const std::string body = dir_.Join("import.json");
  kelto::testing::WriteTestFile(
      body, base::ToJSON(
                base::Json{{"name", "notes.tar.gz"}, {"data", base::Base64Encode(archive)}}, -1));
  // Nothing to match the file with until the catalog is verified here.
  CurlAnswer r = Post("/api/hub/import", body);
  // 503 comes before any catalog request, because the studio has no verified catalog yet to match
  // the archive with.
  EXPECT_EQ(r.status, 503) << r.body;
  ASSERT_EQ(Get("/api/hub/catalog").status, 200);
  // The identical body succeeds once the catalog fetch above has returned 200.
  r = Post("/api/hub/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto plan = base::ParseJSON(r.body);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["imported"], "notes.tar.gz");
  // The accepted import is kept on disk as one file while the studio runs.
  EXPECT_EQ(ImportFiles().size(), 1u);

  // SIGINT asks for an orderly stop; the studio must exit successfully and delete the import it
  // kept.
  child_.Signal(SIGINT);
  auto status = child_.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  EXPECT_THAT(ImportFiles(), IsEmpty());
}

TEST_F(HubStudioTest, AppsInstalledByTheHubCommand) {
  const std::string bin = kelto::testing::PeerLlamaBin();
  // Uses a real llama build and a real tiny model, so the app can pass the install and be reported
  // ready.
  const std::string weights_file = kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty() || weights_file.empty());
  const std::string weights = kelto::testing::ReadTestFile(weights_file);
  const hub::Model model{.name = "Tiny Chat",
                         .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.gguf",
                         .digest = crypto::DigestOf(weights)->str(),
                         .bytes = static_cast<int64_t>(weights.size()),
                         .license = "Apache-2.0"};
  // An app whose acceptance suite passes on any answer.
  const std::string archive =
      hubtest::Pack({{"kelto.yaml",
                      "apiVersion: keltovan-spec/v1\nname: notes\nversion: 1.0.0\nmodels:\n"
                      "  - source: " +
                          model.source + "\n    sha256: " + model.digest.substr(7) +
                          "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be "
                          "brief.\nhardware:\n  prefer: [cpu]\n"},
                     {"evals/suite.yaml",
                      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: notes\n"
                      "max_tokens: 8\ncases:\n  - name: any\n    prompt: Hi.\n"
                      "    expect: {max_words: 1000}\n"}});
  base::Json catalog = hubtest::CatalogOf(
      1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Turns notes into decisions",
                           {ReleaseOf("1.0.0", archive, model)})});
  Publish(catalog);
  // The pinned model is already in the store.
  const std::string blob = base::JoinPath(home_, "blobs/sha256/" + model.digest.substr(7));
  // Pre-seeding the blob store lets install find the pinned model already present.
  kelto::testing::WriteTestFile(blob, weights);
  kelto::testing::WriteTestFile(dir_.Join("notes.tar.gz"), archive);
  const std::map<std::string, std::string> engine = {
      {"KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli")},
      {"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server")},
      {"LLAMA_ARG_THREADS", "1"}};
  // Installs through the command line from the local archive, with --yes; the studio has to
  // discover the app on its own.
  kelto::testing::CmdResult installed =
      kelto::testing::RunKelto({"hub", "install", "--catalog", catalog_, "--from",
                                dir_.Join("notes.tar.gz"), "acme/notes", "--yes"},
                               engine);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  kelto::testing::ScopedEnv env{{"KELTOVAN_LLAMA_CLI", engine.at("KELTOVAN_LLAMA_CLI")},
                                {"KELTOVAN_LLAMA_SERVER", engine.at("KELTOVAN_LLAMA_SERVER")}};
  Start();
  ASSERT_EQ(Get("/api/hub/catalog").status, 200);
  // Expects exactly one app; it returns a null Json when parsing fails, so the checks after it
  // fail instead of crashing.
  auto apps = [&] {
    CurlAnswer r = Get("/api/hub/apps");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j && (*j)["apps"].size() == 1) << r.body;
    return j ? (*j)["apps"][0] : base::Json();
  };
  base::Json app = apps();
  EXPECT_EQ(app["name"], "Meeting Notes");
  EXPECT_EQ(app["version"], "1.0.0");
  EXPECT_EQ(app["ready"], true) << app.dump();

  // Deleting the blob alone flips ready to false and sets the missing-model message.
  ASSERT_TRUE(base::RemoveFile(blob));
  app = apps();
  EXPECT_EQ(app["ready"], false);
  EXPECT_EQ(app["problem"], "Its model is missing. Install the app again to download it.");

  // The revised catalog gets sequence 2, above the first publication's 1, and marks the only
  // release revoked with a reason.
  catalog["sequence"] = 2;
  catalog["apps"][0]["releases"][0]["status"] = "revoked";
  catalog["apps"][0]["releases"][0]["revokedReason"] = "It leaked its prompt.";
  Publish(catalog);
  // refresh=1 asks the studio to fetch the catalog again, so it picks up the revocation.
  ASSERT_EQ(Get("/api/hub/catalog?refresh=1").status, 200);
  app = apps();
  EXPECT_EQ(app["ready"], false);
  // The revoked text joins a fixed sentence with the publisher's reason.
  EXPECT_EQ(app["revoked"], "This version was revoked by its publisher. It leaked its prompt.");
}

TEST_F(HubStudioTest, StoppingTheStudioStopsAnInstall) {
  const std::string archive = SuiteArchive("1.0.0", kStudioModel);
  Publish(hubtest::CatalogOf(1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes",
                                                  {ReleaseOf("1.0.0", archive, kStudioModel)})}));
  // The blob holds the exact text kStudioModel was digested from, so the model check passes and
  // the install reaches evaluation.
  kelto::testing::WriteTestFile(
      base::JoinPath(home_, "blobs/sha256/" + kStudioModel.digest.substr(7)), "studio weights");
  // Held answers keep the fake engine from replying, so the install job stays inside its
  // acceptance tests.
  testhub::WriteAnswers(dir_.Join("replies.json"), testhub::Answers::kHeld);
  const std::string fakes = kelto::testing::FakesDir();
  Start({{"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
         {"KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server")},
         {"KELTO_FAKE_REPLIES", dir_.Join("replies.json")}});
  ASSERT_EQ(Get("/api/hub/catalog").status, 200);
  kelto::testing::WriteTestFile(dir_.Join("import.json"),
                                testhub::HubImportBody("notes.tar.gz", archive));
  CurlAnswer r = Post("/api/hub/import", dir_.Join("import.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  kelto::testing::WriteTestFile(dir_.Join("install.json"),
                                base::Json{{"plan", base::ParseJSON(r.body)->at("plan")}}.dump());
  r = Post("/api/hub/install", dir_.Join("install.json"));
  ASSERT_EQ(r.status, 202) << r.body;
  // Install runs as a background job (202); its id is polled below.
  const std::string job = base::ParseJSON(r.body)->at("jobId");
  // Into the acceptance tests, held there.
  bool testing = false;
  // Polls at most 600 times, 50 ms apart (about 30 s), and fails if the job stops running before
  // an evaluate event appears.
  for (int i = 0; i < 600 && !testing; ++i) {
    auto answer = base::ParseJSON(Get("/api/hub/jobs/" + job).body);
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["status"], "running") << answer->dump();
    for (const base::Json& e : (*answer)["events"]) testing = testing || e["stage"] == "evaluate";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(testing);

  const auto asked = std::chrono::steady_clock::now();
  child_.Signal(SIGINT);
  auto status = child_.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  // The stop has to finish within 20 s even with an evaluation held, so the job is cancelled
  // rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  // No process still referring to this home directory may survive the studio, engine children
  // included.
  EXPECT_THAT(kelto::testing::ProcessesWith(home_), IsEmpty());
  auto record = hub::Get(home_, "acme/notes");
  ASSERT_TRUE(record);
  // The lookup itself succeeds, but it must find no record for the interrupted app.
  EXPECT_FALSE(*record);
  // A missing app folder passes; any entry left inside it fails the test, one failure per name.
  for (const std::string& name : base::ReadDirNamesIfAny(hub::AppDir(home_, "acme/notes"))
                                     .value_or(std::vector<std::string>{}))
    ADD_FAILURE() << "left in the app folder: " << name;
  EXPECT_THAT(ImportFiles(), IsEmpty());
}

}  // namespace
}  // namespace kelto::studio
