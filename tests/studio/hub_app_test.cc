// Installed apps at work through the studio's routes: forms, samples,
// reports, runs of the built kelto on the stand-in and the real llama.cpp,
// hostile run requests, saved answers and sample documents.

#include "studio/hub_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "eval/record.h"
#include "hub/installed.h"
#include "hub_fixture.h"
#include "platform/process.h"
#include "release_testing.h"
#include "studio/bridge.h"

namespace kelto::studio {
namespace {

using testhub::HubRoutes;
using testhub::RouteAnswer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the studio's installed-app routes through HubRoutes, against acme/notes, which each test
// publishes, installs and verifies from a local catalog before calling GET and POST handlers. The
// HubAppTest fixture sets the engine binaries, loopback address, temp folder and engine log
// through environment variables, so tests can count engine launches and check that runs leave no
// temporary files. InstallNotes must run before any route call, because it creates routes_.
// Separate tests cover the child's arguments, answer file names and links. kLogForm is the
// app-ui.yaml most tests install: a question or one .log file of at most 4096 bytes, one sample
// and a 64-token limit.
constexpr char kLogForm[] = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Log doctor
inputs:
  - {id: question, type: textarea, label: Question, bind: prompt}
  - {id: log, type: file, label: Log, bind: input, accept: [.log], maxBytes: 4096}
validation:
  oneOfRequired: [question, log]
submit: {label: Ask, action: run}
outputs:
  - {id: answer, type: markdown, label: Diagnosis}
samples:
  - {label: Crash, input: log, file: samples/crash.log}
maxTokens: 64
)";

// The collection input's sampleDocuments names the manuals folder packed by the documents test.
// Its answer-type output makes a run return an answer object instead of text.
constexpr char kDocsForm[] = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Manuals
inputs:
  - {id: docs, type: collection, label: Manuals, bind: collection, sampleDocuments: manuals}
  - {id: question, type: textarea, label: Question, bind: prompt}
submit: {label: Ask, action: run}
outputs:
  - {id: answer, type: answer, label: Answer}
)";

// Adds to HubFixture the tmp and user folders, the run environment and the tiny model's weights
// and description, plus helpers that call the routes through routes_.
class HubAppTest : public testhub::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // tmp becomes TMPDIR for runs, so TempNames can check that every run removes its temporary
    // files; user is the folder the save test expects answers in.
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("user"), 0700));
    // A free loopback port goes into KELTOVAN_ADDR.
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    const std::string fakes = kelto::testing::FakesDir();
    // Engine binaries come from the fakes folder unless a test overrides them. KELTO_FAKE_LOG gets
    // one line per launch, which EngineRuns counts. Clearing KELTO_FAKE_REPLIES and
    // KELTOVAN_MODEL_DIRS stops outer values from reaching the runs.
    vars_.Set("KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli"));
    vars_.Set("KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server"));
    vars_.Set("KELTOVAN_ADDR", "127.0.0.1:" + std::to_string(*port));
    vars_.Set("TMPDIR", dir_.Join("tmp"));
    vars_.Set("KELTO_FAKE_LOG", dir_.Join("fake.jsonl"));
    vars_.Set("KELTO_FAKE_REPLIES", std::nullopt);
    vars_.Set("KELTOVAN_MODEL_DIRS", std::nullopt);
    vars_.Set("LLAMA_ARG_THREADS", "1");
    // The digest and byte count are computed from the weights actually written, so the install's
    // model check matches. The source pins a 40-character revision.
    weights_ = kelto::testing::ReadTestFile(kelto::testing::PeerTinyModel());
    model_ = {.name = "Tiny Chat",
              .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.gguf",
              .digest = crypto::DigestOf(weights_)->str(),
              .bytes = static_cast<int64_t>(weights_.size()),
              .license = "Apache-2.0"};
  }

  // Publishes acme/notes 1.0.0 made of a kelto.yaml (with the `documents`
  // capability when asked) and `files`, installs it with its model, and
  // stores the verified catalog when `store_catalog`. Gives the version
  // folder.
  std::string InstallNotes(std::map<std::string, std::string> files, bool documents = false,
                           bool store_catalog = true) {
    // kelto.yaml is always written here, replacing any caller entry of that name. Its sha256 is
    // the digest without its first seven characters, the same part ModelBlob uses as a file name,
    // and temperature 0 is set.
    files["kelto.yaml"] = "apiVersion: keltovan-spec/v1\nname: notes\nversion: 1.0.0\n" +
                          std::string(documents ? "capabilities: [documents]\n" : "") +
                          "models:\n  - source: " + model_.source +
                          "\n    sha256: " + model_.digest.substr(7) +
                          "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be "
                          "brief.\nhardware:\n  prefer: [cpu]\n";
    archive_ = hubtest::Pack(files);
    base::Json release = ReleaseOf("1.0.0", archive_, model_);
    // The release record gets the documents capability too, matching the unit file.
    if (documents) release["capabilities"] = {"documents"};
    catalog_json_ = hubtest::CatalogOf(
        1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes", {release})});
    Publish(catalog_json_);
    // The published text is parsed back. On failure, EXPECT records it and an empty path is
    // returned, so later steps fail instead of installing from a bad catalog.
    auto parsed = hub::Parse(hubtest::Text(catalog_json_));
    EXPECT_TRUE(parsed);
    if (!parsed) return "";
    Install(parsed->apps[0], parsed->apps[0].releases[0], archive_);
    // The weights are written at ModelBlob so runs find the model; the missing-model case removes
    // and restores this file.
    kelto::testing::WriteTestFile(ModelBlob(), weights_);
    // routes_ is replaced on every call, using the fixture's home and catalog.
    routes_ = std::make_unique<HubRoutes>(home_, catalog_);
    // Fetching the catalog through its route stores it. With store_catalog false the app is
    // installed, but no stored catalog describes it.
    if (store_catalog) {
      EXPECT_EQ(routes_->Call("GET", "/api/hub/catalog").status, 200);
    }
    return base::JoinPath(hub::AppDir(home_, "acme/notes"), "1.0.0");
  }
  std::string ModelBlob() const {
    return base::JoinPath(home_, "blobs/sha256/" + model_.digest.substr(7));
  }

  RouteAnswer Get(const std::string& path, httpd::HeaderList params) {
    return routes_->Call("GET", path, "", std::move(params));
  }
  RouteAnswer Post(const std::string& path, const base::Json& body,
                   base::ContextPtr ctx = nullptr) {
    // The body is sent as compact JSON; a context, when given, lets a test cancel the request.
    return routes_->Call("POST", path, base::ToJSON(body, -1), {}, {}, std::move(ctx));
  }
  RouteAnswer Run(const base::Json& values, base::ContextPtr ctx = nullptr) {
    return Post("/api/hub/app/run", {{"app", "acme/notes"}, {"values", values}}, std::move(ctx));
  }
  // The stand-in engine's invocations so far.
  size_t EngineRuns() const {
    // The log is read up to 1 MiB (1 << 20); a missing log counts zero. Otherwise the trimmed
    // text's lines are counted, less one when the file is empty.
    auto log = base::ReadFileLimited(dir_.Join("fake.jsonl"), 1 << 20);
    return log ? base::Split(base::TrimUnicodeSpace(*log), "\n").size() - log->empty() : 0;
  }
  std::vector<std::string> TempNames() const {
    // A missing tmp folder reads as no names.
    return base::ReadDirNames(dir_.Join("tmp")).value_or(std::vector<std::string>{});
  }
  // A body without an error key gives "<no error>", so prefix assertions fail with a readable
  // value.
  std::string Error(const RouteAnswer& r) const { return r.json.value("error", "<no error>"); }

  kelto::testing::ScopedEnv vars_;
  std::string weights_, archive_;
  hub::Model model_;
  base::Json catalog_json_;
  std::unique_ptr<HubRoutes> routes_;
};

// ---------------------------------------------------------------- forms

TEST_F(HubAppTest, AnAppWithoutAFormOpensTheDefaultForm) {
  // With no catalog stored, the app's title falls back to its id.
  InstallNotes({}, /*documents=*/false, /*store_catalog=*/false);
  // No catalog on this computer knows the app yet: titled with its id.
  RouteAnswer r = Get("/api/hub/app", {{"app", "acme/notes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ui"]["title"], "acme/notes");

  // Once the catalog is stored, name and version come from it. The default form puts prompt first
  // and a file input second.
  ASSERT_EQ(routes_->Call("GET", "/api/hub/catalog").status, 200);
  r = Get("/api/hub/app", {{"app", "acme/notes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["app"]["name"], "Meeting Notes");
  EXPECT_EQ(r.json["app"]["version"], "1.0.0");
  EXPECT_EQ(r.json["app"]["ready"], true) << r.body;
  EXPECT_EQ(r.json["ui"]["title"], "Meeting Notes");
  EXPECT_EQ(r.json["ui"]["inputs"][0]["id"], "prompt");
  EXPECT_EQ(r.json["ui"]["inputs"][1]["type"], "file");
  EXPECT_FALSE(r.json.contains("uiError"));
  // The body is exactly app then ui, compact, with a trailing newline and no uiError key.
  EXPECT_EQ(r.body, "{\"app\":" + base::ToJSON(r.json["app"], -1) +
                        ",\"ui\":" + base::ToJSON(r.json["ui"], -1) + "}\n");

  // Ids that name no installed app never reach a path.
  for (const char* id : {"acme/none", "../../etc", "acme/notes/../notes", ""}) {
    // Unknown ids, path climbs and the empty id all get the same 404, whose message is the id
    // followed by " is not installed".
    r = Get("/api/hub/app", {{"app", id}});
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(Error(r), std::string(id) + " is not installed");
  }
}

TEST_F(HubAppTest, ABrokenFormIsShownAsItsError) {
  // A form that broke after it was installed.
  const std::string dir = InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "x\n"}});
  // InstallNotes returned the version folder, so the form's path is built from it.
  const std::string form = base::JoinPath(dir, "app-ui.yaml");
  // Owner write permission is granted before the overwrite, whatever mode installing left on the
  // file.
  ASSERT_EQ(::chmod(form.c_str(), 0644), 0);
  // theme is not a form key, so the form now fails to load.
  kelto::testing::WriteTestFile(form, "schemaVersion: 1\nkind: application-ui\ntheme: dark\n");
  RouteAnswer r = Get("/api/hub/app", {{"app", "acme/notes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json["ui"].is_null());
  // ui becomes null and uiError carries the reason. The body keeps the order app, ui, uiError.
  EXPECT_THAT(r.json["uiError"].get<std::string>(),
              StartsWith("this app's form cannot be shown: app-ui.yaml"));
  EXPECT_EQ(r.json["app"]["name"], "Meeting Notes");
  EXPECT_EQ(r.body, "{\"app\":" + base::ToJSON(r.json["app"], -1) +
                        ",\"ui\":null,\"uiError\":" + base::ToJSON(r.json["uiError"], -1) + "}\n");
  // Nothing runs on a form that cannot be shown.
  r = Run({{"prompt", {{"text", "hi"}}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(Error(r), StartsWith("this app's form cannot be shown: "));
  EXPECT_EQ(EngineRuns(), 0u);
}

TEST_F(HubAppTest, SamplesAndTheRecordedReport) {
  InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "segfault at 0x0\n"}});
  // A sample is found by its exact label and returns its file's text; lowercase "crash" matches
  // nothing.
  RouteAnswer r = Get("/api/hub/app/sample", {{"app", "acme/notes"}, {"label", "Crash"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"text\":\"segfault at 0x0\\n\"}\n");
  r = Get("/api/hub/app/sample", {{"app", "acme/notes"}, {"label", "crash"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Error(r), R"(no sample "crash")");
  // The form as the page gets it: the sample without its file.
  r = Get("/api/hub/app", {{"app", "acme/notes"}});
  // The page gets each sample's label and input, never its file path.
  EXPECT_EQ(base::ToJSON(r.json["ui"]["samples"], -1), R"([{"label":"Crash","input":"log"}])");

  // Without a recorded evaluation, the report route is 404.
  r = Get("/api/hub/app/report", {{"app", "acme/notes"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Error(r), "no acceptance run is recorded for this version on this computer");

  // SetEvaluation records which saved report to show. The report itself is not saved yet, so the
  // route is still 404 and names the missing record.
  hub::LocalEvaluation evaluation{.record = "20260102T030405Z-notes", .suite = "notes"};
  evaluation.passed = evaluation.total = 1;
  evaluation.gate_passed = true;
  ASSERT_TRUE(hub::SetEvaluation(home_, "acme/notes", "1.0.0", evaluation));
  r = Get("/api/hub/app/report", {{"app", "acme/notes"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(Error(r), StartsWith("no saved evaluation \"20260102T030405Z-notes\""));

  // Once a report with the same id is saved under home_/evals, the route returns both, evaluation
  // first.
  eval::Report report;
  report.id = evaluation.record;
  report.suite = "notes";
  report.unit = "notes:1.0.0";
  store::Store store;
  store.root = home_;
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(home_, "evals"), 0755));
  ASSERT_TRUE(eval::Save(store, &report));
  r = Get("/api/hub/app/report", {{"app", "acme/notes"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["evaluation"]["record"], evaluation.record);
  EXPECT_EQ(r.json["evaluation"]["passed"], 1);
  EXPECT_EQ(r.json["report"]["id"], evaluation.record);
  EXPECT_EQ(r.json["report"]["unit"], "notes:1.0.0");
  EXPECT_EQ(r.body, "{\"evaluation\":" + base::ToJSON(base::EncodeJson(evaluation), -1) +
                        ",\"report\":" + base::ToJSON(base::EncodeJson(report), -1) + "}\n");
}

// ---------------------------------------------------------------- runs

TEST(AppRunArgs, WhatTheChildIsGiven) {
  // Every child gets run, the app folder, --json and -n. A limit of zero or below becomes 512, and
  // 64 or 1 pass through. --prompt-file comes before --input. --input-max-bytes appears only when
  // there is both an input file and a budget above zero.
  struct Case {
    const char* name;
    int64_t max_tokens;
    AppRunFiles files;
    std::vector<std::string> want;
  } cases[] = {
      {"prompt only, no token limit",
       0,
       {.prompt_file = "/t/prompt.txt"},
       {"run", "/app", "--json", "-n", "512", "--prompt-file", "/t/prompt.txt"}},
      {"a negative limit is none",
       -5,
       {.prompt_file = "/t/prompt.txt"},
       {"run", "/app", "--json", "-n", "512", "--prompt-file", "/t/prompt.txt"}},
      {"the form's limit",
       64,
       {.prompt_file = "/t/prompt.txt"},
       {"run", "/app", "--json", "-n", "64", "--prompt-file", "/t/prompt.txt"}},
      {"a file only, with its budget",
       1,
       {.input_file = "/t/in/a.log", .input_max_bytes = 4096},
       {"run", "/app", "--json", "-n", "1", "--input", "/t/in/a.log", "--input-max-bytes", "4096"}},
      {"a file without a budget",
       0,
       {.input_file = "/t/in/a.log"},
       {"run", "/app", "--json", "-n", "512", "--input", "/t/in/a.log"}},
      {"both",
       0,
       {.prompt_file = "/t/p", .input_file = "/t/in/a", .input_max_bytes = 9},
       {"run", "/app", "--json", "-n", "512", "--prompt-file", "/t/p", "--input", "/t/in/a",
        "--input-max-bytes", "9"}},
      {"a budget without a file is not passed",
       0,
       {.prompt_file = "/t/p", .input_max_bytes = 9},
       {"run", "/app", "--json", "-n", "512", "--prompt-file", "/t/p"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(AppRunArgs("/app", c.max_tokens, c.files), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(HubAppTest, APromptRunsOnTheRealLlamaCpp) {
  // This test needs a real llama.cpp build from PeerLlamaBin, and fails rather than skips without
  // one.
  const std::string bin = kelto::testing::PeerLlamaBin();
  ASSERT_FALSE(bin.empty());
  vars_.Set("KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli"));
  vars_.Set("KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server"));
  InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "x\n"}});
  // The question runs on the real engine: text is a string, tookMs is positive and no temporary
  // files remain.
  RouteAnswer r = Run({{"question", {{"text", "Why did it crash?"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json["text"].is_string()) << r.body;
  EXPECT_EQ(r.json["version"], "1.0.0");
  EXPECT_GT(r.json["tookMs"].get<int64_t>(), 0);
  EXPECT_EQ(r.json["model"], model_.source);
  EXPECT_EQ(r.json["backend"], "llama.cpp");
  EXPECT_THAT(TempNames(), IsEmpty());
}

TEST_F(HubAppTest, AFileRunsOnTheStandIn) {
  InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "x\n"}});
  // fileName mixes backslashes, a slash and "..". line_check reports only "app.log" and counts the
  // file's two lines as checked.
  RouteAnswer r =
      Run({{"log", {{"text", "line one\nline two\n"}, {"fileName", "C:\\logs\\../app.log"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The stand-in echoes what it was asked: the attached file came along.
  EXPECT_THAT(r.json["text"].get<std::string>(), HasSubstr("line two"));
  EXPECT_EQ(r.json["version"], "1.0.0");
  for (const char* key : {"tookMs", "model", "backend", "device", "tokens_out"})
    EXPECT_TRUE(r.json.contains(key)) << key << " " << r.body;
  // A markdown output gives text, never an answer object.
  EXPECT_FALSE(r.json.contains("answer"));
  // The answer's own keys first, then the run's, each as the run wrote it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.items()) keys.push_back(k);
  // The answer's keys come first, then the run's.
  EXPECT_THAT(keys, ElementsAre("version", "tookMs", "model", "text", "backend", "device",
                                "tokens_out", "eval_tokens_per_sec", "line_check"))
      << r.body;
  EXPECT_EQ(r.body, R"({"version":"1.0.0","tookMs":)" + r.json["tookMs"].dump() + R"(,"model":")" +
                        model_.source + R"(","text":)" + base::ToJSON(r.json["text"], -1) +
                        R"(,"backend":"llama.cpp","device":"cpu","tokens_out":)" +
                        r.json["tokens_out"].dump() + R"(,"eval_tokens_per_sec":)" +
                        r.json["eval_tokens_per_sec"].dump() +
                        R"(,"line_check":{"checked":2,"mismatches":[],"file":"app.log"}})"
                        "\n");
  // Exactly one launch, and the temporary files are gone.
  EXPECT_EQ(EngineRuns(), 1u);
  EXPECT_THAT(TempNames(), IsEmpty());
}

TEST_F(HubAppTest, HostileRunRequestsAreRefused) {
  InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "x\n"}});
  const base::Json question = {{"question", {{"text", "why?"}}}};
  // head and tail wrap padding of x's inside a question's text.
  const std::string head = R"({"app":"acme/notes","values":{"question":{"text":")";
  const std::string tail = "\"}}}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // a prefix
  } cases[] = {
      {"one byte over the limit",
       head + std::string(1572865 - head.size() - tail.size(), 'x') + tail, 400,
       "invalid request: http: request body too large"},
      {"an unknown key", R"({"app":"acme/notes","values":{},"model":"other"})", 400,
       "invalid request: "},
      {"an unknown key in a value", R"({"app":"acme/notes","values":{"question":{"path":"/"}}})",
       400, "invalid request: "},
      {"not JSON", "{", 400, "invalid request: "},
      {"an app that is not there", R"({"app":"acme/other","values":{}})", 404,
       "acme/other is not installed"},
      {"an input the form lacks", R"({"app":"acme/notes","values":{"x":{"text":"a"}}})", 400,
       "unknown input \"x\""},
      {"nothing filled in", R"({"app":"acme/notes","values":{}})", 400, "fill in exactly one of"},
      {"a file the form does not take",
       R"({"app":"acme/notes","values":{"log":{"text":"a","fileName":"a.exe"}}})", 400,
       "Log accepts .log files"},
  };
  // The padding makes the body exactly 1572865 bytes; this assertion catches any change to head or
  // tail that would shift the size.
  ASSERT_EQ(cases[0].body.size(), 1572865u);
  for (const Case& c : cases) {
    RouteAnswer r = routes_->Call("POST", "/api/hub/app/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_THAT(Error(r), StartsWith(c.error)) << c.name;
  }
  // No refused request launched the engine, so every check above happens before a run starts.
  EXPECT_EQ(EngineRuns(), 0u);

  // While a workflow run or a model test holds the studio, no app runs.
  {
    // BusyHold takes the shared busy flag for this block, and the run gets 409. Later runs reach
    // the engine, which shows the hold ends with the block.
    BusyHold workflow;
    ASSERT_TRUE(workflow.Take(routes_->shared().busy));
    RouteAnswer r = Run(question);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Error(r), "something is already running; wait for it to finish or stop it");
  }

  // An answer larger than a run may print.
  const std::string big = dir_.Join("big.json");
  // A reply of 2 << 20 (2097152) characters is more than a run may print. The run fails with 422,
  // yet busy is cleared and the temporary files are removed.
  kelto::testing::WriteTestFile(
      big, base::ToJSON(base::Json{{"replies", {{{"text", std::string(2 << 20, 'w')}}}}}, -1));
  vars_.Set("KELTO_FAKE_REPLIES", big);
  RouteAnswer r = Run(question);
  EXPECT_EQ(r.status, 422) << r.body.substr(0, 300);
  EXPECT_FALSE(Error(r).empty());
  EXPECT_FALSE(routes_->shared().busy.load());
  EXPECT_THAT(TempNames(), IsEmpty());
  // Unsetting the replies lets later runs get the default reply.
  vars_.Set("KELTO_FAKE_REPLIES", std::nullopt);

  // The model went missing.
  ASSERT_TRUE(base::RemoveFile(ModelBlob()));
  // The count taken here lets the final check show that neither the missing model nor the revoked
  // release started the engine.
  const size_t runs = EngineRuns();
  r = Run(question);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Error(r), "Its model is missing. Install the app again to download it.");
  // The weights are put back, so the next refusal is for revocation alone.
  kelto::testing::WriteTestFile(ModelBlob(), weights_);

  // The release was revoked: judged against the catalog it came from.
  catalog_json_["sequence"] = 2;
  catalog_json_["apps"][0]["releases"][0]["status"] = "revoked";
  catalog_json_["apps"][0]["releases"][0]["revokedReason"] = "It leaked its prompt.";
  Publish(catalog_json_);
  ASSERT_EQ(Get("/api/hub/catalog", {{"refresh", "1"}}).status, 200);
  r = Run(question);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Error(r),
            "This version was revoked by its publisher. It leaked its prompt. Update it from the "
            "Hub.");
  EXPECT_EQ(EngineRuns(), runs);
  EXPECT_THAT(TempNames(), IsEmpty());
}

TEST_F(HubAppTest, AnAbandonedRunStopsItsChild) {
  InstallNotes({{"app-ui.yaml", kLogForm}, {"samples/crash.log", "x\n"}});
  // A 4000 ms reply keeps the child running when the request is cancelled.
  vars_.Set("KELTO_FAKE_REPLIES",
            R"({"replies":[{"text":"a slow reply of many words","delay_ms":4000}]})");
  auto ctx = base::Context::Background()->WithCancel();
  std::atomic<bool> returned{false};
  RouteAnswer abandoned;
  // The request runs on its own thread so this thread can cancel its context.
  std::thread request([&] {
    abandoned = Run({{"question", {{"text", "why?"}}}}, ctx);
    returned = true;
  });
  // The engine started: the page goes away.
  for (int i = 0; i < 600 && EngineRuns() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(EngineRuns(), 1u);
  const auto gone = std::chrono::steady_clock::now();
  // After cancelling, the request must return within 15 s.
  ctx->Cancel();
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(15));
  EXPECT_TRUE(returned);
  // No answer is written for a page that went away.
  EXPECT_EQ(abandoned.body, "");
  EXPECT_THAT(kelto::testing::ProcessesWith(dir_.Join("tmp/studio-app-")), IsEmpty());
  EXPECT_THAT(TempNames(), IsEmpty());
  EXPECT_FALSE(routes_->shared().busy.load());

  // A quick reply then succeeds, so an abandoned run leaves the studio usable.
  vars_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"quick"}]})");
  RouteAnswer r = Run({{"question", {{"text", "why?"}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["text"], "quick");
}

// ---------------------------------------------------------------- saving

TEST_F(HubAppTest, AnswersAreSavedAsNewPrivateFiles) {
  InstallNotes({});
  const std::string user = dir_.Join("user");
  // Without a Downloads folder: the home folder.
  RouteAnswer r = Post("/api/hub/app/save", {{"app", "acme/notes"}, {"text", "first\n\n\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The name is the app id's last part plus a time stamp, as in notes-YYYY-MM-DD-HHMMSS.txt.
  // "first\n\n\n" is saved as "first\n", so trailing blank lines become one newline.
  const std::string at_home = r.json["path"];
  EXPECT_EQ(base::DirPath(at_home), user);
  EXPECT_TRUE(
      std::regex_match(base::BasePath(at_home), std::regex(R"(notes-\d{4}-\d\d-\d\d-\d{6}\.txt)")))
      << at_home;
  EXPECT_EQ(kelto::testing::ReadTestFile(at_home), "first\n");

  // Two saves within one second: the plain name, then the one numbered 1.
  ASSERT_TRUE(base::MakeDir(user + "/Downloads", 0700));
  std::string first, second;
  // Two saves that straddle a second boundary get two plain names, so this retries up to five
  // times until the second name is the first with -1 before .txt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    first = Post("/api/hub/app/save", {{"app", "acme/notes"}, {"text", "one"}}).json["path"];
    second = Post("/api/hub/app/save", {{"app", "acme/notes"}, {"text", "two\n"}}).json["path"];
    if (second == first.substr(0, first.size() - 4) + "-1.txt") break;
  }
  EXPECT_EQ(base::DirPath(first), user + "/Downloads");
  EXPECT_EQ(second, first.substr(0, first.size() - 4) + "-1.txt");
  // Text without a newline, like "one", gains one.
  EXPECT_EQ(kelto::testing::ReadTestFile(first), "one\n");
  EXPECT_EQ(kelto::testing::ReadTestFile(second), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  // Saved answers are readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    base::Json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"app", "acme/notes"}, {"text", " \n\t "}}, 400, "there is nothing to save"},
      {{{"app", "acme/notes"}, {"text", ""}}, 400, "there is nothing to save"},
      {{{"app", "../x"}, {"text", "a"}}, 404, "../x is not installed"},
      {{{"app", "acme/notes"}, {"text", "a"}, {"path", "/tmp/x"}}, 400, "invalid request: "},
  };
  // Blank or empty text is refused, as is an app that is not installed. An extra path key fails
  // strict decoding, so a request cannot choose where a file goes.
  for (const Case& c : cases) {
    r = Post("/api/hub/app/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_THAT(Error(r), StartsWith(c.error)) << c.body.dump();
  }
}

TEST(SaveAnswer, TakenNamesAndLinks) {
  kelto::testing::TempHome dir;
  const std::string folder = dir.Join("Downloads");
  ASSERT_TRUE(base::MakeDir(folder, 0700));
  // A link planted at the first name is never followed.
  const std::string target = dir.Join("target");
  kelto::testing::WriteTestFile(target, "keep");
  ASSERT_TRUE(base::Symlink(target, folder + "/notes-x.txt"));
  auto saved = SaveAnswer(folder, "notes-x", "answer");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, folder + "/notes-x-1.txt");
  EXPECT_EQ(kelto::testing::ReadTestFile(target), "keep");
  EXPECT_EQ(kelto::testing::ReadTestFile(*saved), "answer\n");

  // With the plain name and -1 taken and -2 through -99 filled, there is no free name and the
  // result is 409, so the search never tries -100.
  for (int i = 2; i < 100; ++i)
    kelto::testing::WriteTestFile(folder + "/notes-x-" + std::to_string(i) + ".txt", "");
  saved = SaveAnswer(folder, "notes-x", "answer");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, 409);
  EXPECT_EQ(saved.error().message, "could not find a free file name in " + folder);

  // A missing folder is a 500 whose message begins with the failed open.
  saved = SaveAnswer(dir.Join("missing"), "notes-x", "answer");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, 500);
  EXPECT_THAT(saved.error().message, StartsWith("could not save: open "));
}

TEST(SaveAnswer, BaseName) {
  base::Time t = *base::ParseRFC3339("2026-03-04T05:06:07Z");
  // Only the part after the slash is kept. The UTC time follows as year-month-day and then hour,
  // minute and second without separators, giving log-doctor-YYYY-MM-DD-HHMMSS.
  EXPECT_EQ(SaveBaseName("acme/log-doctor", t), "log-doctor-2026-03-04-050607");
}

// ---------------------------------------------------------------- documents

TEST_F(HubAppTest, DocumentsAppsAnswerFromTheirSampleCollection) {
  // manuals holds one markdown file and one .docx. documents is 1, so only the markdown is
  // imported, and the collection is named after the input's label plus " samples".
  InstallNotes({{"app-ui.yaml", kDocsForm},
                {"manuals/guide.md", "# Lockout\n\nThe lockout code is 4471.\n"},
                {"manuals/skip.docx", "binary"}},
               /*documents=*/true);
  RouteAnswer first = Post("/api/hub/app/sample-documents", {{"app", "acme/notes"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["name"], "Manuals samples");
  EXPECT_EQ(first.json["documents"], 1);
  // A second call returns the same id. The CLI's list confirms one collection with one document,
  // so the call does not import twice.
  RouteAnswer again = Post("/api/hub/app/sample-documents", {{"app", "acme/notes"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["id"], first.json["id"]);
  auto list = kelto::testing::RunKelto({"docs", "list", "--json"}, {{"KELTOVAN_HOME", home_}});
  ASSERT_EQ(list.status, 0) << list.err;
  auto collections = base::ParseJSON(list.out);
  ASSERT_TRUE(collections && collections->size() == 1) << list.out;
  EXPECT_EQ((*collections)[0]["documents"], 1);

  // An extra key is 400 and an unknown app is 404.
  EXPECT_EQ(Post("/api/hub/app/sample-documents", {{"app", "acme/notes"}, {"x", 1}}).status, 400);
  EXPECT_EQ(Post("/api/hub/app/sample-documents", {{"app", "acme/zzz"}}).status, 404);

  vars_.Set(
      "KELTO_FAKE_REPLIES",
      R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 4471.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"}]})");
  // The collection input takes the collection's id as its text.
  RouteAnswer r =
      Run({{"docs", {{"text", first.json["id"]}}}, {"question", {{"text", "What is the code?"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["answer"]["status"], "answered") << r.body;
  EXPECT_EQ(r.json["version"], "1.0.0");
  EXPECT_EQ(r.json["model"], model_.source);
  EXPECT_TRUE(r.json.contains("tookMs"));
  // An answer output returns an answer object and no text key. The body order is version, tookMs,
  // model, answer.
  EXPECT_FALSE(r.json.contains("text"));
  EXPECT_EQ(r.body, R"({"version":"1.0.0","tookMs":)" + r.json["tookMs"].dump() + R"(,"model":")" +
                        model_.source + R"(","answer":)" + base::ToJSON(r.json["answer"], -1) +
                        "}\n");
}

}  // namespace
}  // namespace kelto::studio
