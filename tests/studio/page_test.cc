// The studio page in headless Chromium against a real `kelto studio`: each
// test starts the studio on a project of its own and runs one scenario of
// tests/node/studio_page.mjs, which fails on any policy violation, page error or
// console error and leaves its request log and screenshots in the build
// folder. A missing Chromium or test package fails these tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "gguf_writer.h"
#include "hub/fetch.h"
#include "hub/stage.h"
#include "hub_testing.h"
#include "platform/process.h"
#include "release_testing.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using kelto::testing::WriteTestFile;

// Markup text used as a model file name, an agent name, a catalog summary and a reply, wherever a
// name or text reaches the page from outside it; the scenarios given it are the ones about names
// staying text.
constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>";

// Fixture for every scenario. Each test gets its own TempHome with tmp, project, models and bin
// folders, an environment map for the studio child, and the child itself, which TearDown stops.
// The order of calls is: SetUp, then optional setup of files and env_, then Start, then Scenario,
// then checks on disk.
class StudioPageTest : public ::testing::Test {
 protected:
  // Creates the folders before anything is written into them. It writes the recording opener into
  // bin_ and fills env_ before the test body runs.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(tmp_.Join("tmp"), 0700));
    ASSERT_TRUE(base::MakeDirs(project_, 0755));
    ASSERT_TRUE(base::MakeDirs(models_, 0755));
    ASSERT_TRUE(base::MakeDirs(bin_, 0755));
    // The browser opener records the link it was given, so the test knows
    // the one-time code.
    WriteTestFile(base::JoinPath(bin_, "xdg-open"),
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + tmp_.Join("opened") + "'\n");
    // Mode 0755 lets the shell script run as a program from PATH. Otherwise the opened file is
    // never written, and a Start without no_browser_ would spend all of its polls waiting for it.
    ASSERT_EQ(::chmod(base::JoinPath(bin_, "xdg-open").c_str(), 0755), 0);
    // The environment handed to every studio child and to the Node script. PATH puts bin_ first,
    // so the recording xdg-open is found before any system one. KELTOVAN_ADDR and OLLAMA_HOST are
    // fixed loopback addresses, KELTOVAN_MODEL_DIRS is empty, and llama runs on one thread. Tests
    // and subclasses may add to env_, but only before Start, because the child gets env_ when it
    // is launched.
    env_ = {{"KELTOVAN_HOME", tmp_.Join("home")},
            {"TMPDIR", tmp_.Join("tmp")},
            {"PATH", bin_ + ":/usr/bin:/bin"},
            {"KELTOVAN_ADDR", "127.0.0.1:9"},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"KELTOVAN_MODEL_DIRS", ""},
            {"LLAMA_ARG_THREADS", "1"}};
  }
  // Sends SIGTERM and allows 20 seconds for the studio to exit before killing it, so no studio
  // outlives its test. Nothing is sent when the child was never started or has already exited.
  void TearDown() override {
    if (studio_.running()) {
      studio_.Signal(SIGTERM);
      if (!studio_.WaitFor(std::chrono::seconds(20))) studio_.Kill();
    }
  }

  // The tiny chat model of the test peers, copied into the model folder.
  std::string CopyTinyModel(const std::string& name = "tiny-chat.gguf") {
    // Reads the peers' tiny model with a 4 GiB limit (1 << 32).
    const std::string tiny = kelto::testing::PeerTinyModel();
    auto bytes = base::ReadRegularFile(tiny, 1ull << 32);
    // A failed read is recorded as a test failure but does not stop the test. An empty file is
    // written in its place, so the returned path always exists.
    EXPECT_TRUE(bytes) << tiny;
    const std::string path = base::JoinPath(models_, name);
    WriteTestFile(path, bytes ? *bytes : "");
    return path;
  }

  // Starts `kelto studio` with `args` and waits for its link.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"studio", "--addr", "127.0.0.1:0", "--model-dir", models_});
    auto child =
        kelto::testing::StartKelto(args, env_, tmp_.Join("studio.out"), tmp_.Join("studio.err"));
    ASSERT_TRUE(child) << child.error().message();
    studio_ = std::move(*child);
    // Polls 400 times, 50 ms apart, which is about 20 seconds at most.
    for (int i = 0; i < 400; ++i) {
      const std::string out = base::ReadFileLimited(tmp_.Join("studio.out"), 1 << 20).value_or("");
      const std::string opened = base::ReadFileLimited(tmp_.Join("opened"), 1 << 20).value_or("");
      const size_t at = out.find("http://");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos &&
          (no_browser_ || opened.find('\n') != std::string::npos)) {
        link_ = out.substr(at, out.find('\n', at) - at);
        // Under --no-browser the opened file is never read successfully, so value_or("") leaves
        // code_link_ empty.
        code_link_ = std::string(base::TrimSpace(opened));
        return;
      }
      // Stops at once when the child has already exited, showing its stderr, instead of waiting
      // out every poll.
      ASSERT_TRUE(studio_.running())
          << base::ReadFileLimited(tmp_.Join("studio.err"), 1 << 20).value_or("");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only after all 400 polls passed without a complete link.
    FAIL() << "studio printed no link";
  }

  // Runs one scenario of studio_page.mjs with the link and `params`.
  void Scenario(const std::string& name, base::Json params = base::Json::object()) {
    // Gives the script the links, the project folder, the kelto binary, and the same environment
    // the studio got, turned into a JSON object. This lets a scenario start kelto itself under
    // identical settings. Any key the caller put in params with one of these names is overwritten.
    params["link"] = link_;
    params["code_link"] = code_link_;
    params["project"] = project_;
    params["kelto"] = kelto::testing::KeltoBin();
    base::Json env = base::Json::object();
    for (const auto& [k, v] : env_) env[k] = v;
    params["env"] = env;
    platform::SpawnOptions opts;
    // The script's arguments are the package folder, the scenario name, the current working
    // directory (where its request log and screenshots go) and all params as one JSON string.
    opts.argv = {"node",
                 std::string(KELTO_SOURCE_DIR) + "/tests/node/studio_page.mjs",
                 std::string(KELTO_SOURCE_DIR) + "/tests/node",
                 name,
                 std::filesystem::current_path().string(),
                 params.dump()};
    auto out = kelto::testing::RunCaptured(opts);
    // Only a failure to run node at all ends the test. A nonzero exit of the script is reported
    // with its output and the studio's stderr, and the test goes on to its own checks on disk.
    ASSERT_TRUE(out) << "node is needed for this test: " << out.error().message();
    EXPECT_TRUE(out->status.Success())
        << out->out << out->err
        << "\n(needs Debian's chromium and the test packages: cd tests/node && npm ci)\nstudio: "
        << base::ReadFileLimited(tmp_.Join("studio.err"), 1 << 20).value_or("");
  }

  // Reads a file relative to the project, up to 1 MiB. A missing or unreadable file reads as "",
  // so the caller's checks fail with a visible empty value rather than an error.
  std::string Read(const std::string& rel) {
    return base::ReadFileLimited(base::JoinPath(project_, rel), 1 << 20).value_or("");
  }

  // Must stay above project_, models_ and bin_. Their initializers call tmp_.Join, and members are
  // built in declaration order, so moving tmp_ below them would use it before it exists.
  kelto::testing::TempHome tmp_;
  std::string project_ = tmp_.Join("project");
  std::string models_ = tmp_.Join("models");
  std::string bin_ = tmp_.Join("bin");
  std::map<std::string, std::string> env_;
  platform::Child studio_;
  // Start waits for the opener's file unless this is true, so every test that passes --no-browser
  // sets it before calling Start.
  bool no_browser_ = false;
  std::string link_, code_link_;
};

// The only test that lets the opener run. The printed link must carry a "#token=" fragment and the
// opened link a "#code=" fragment, both right after a slash.
TEST_F(StudioPageTest, TokenAndCodeLinks) {
  Start({project_});
  ASSERT_NE(link_.find("/#token="), std::string::npos) << link_;
  ASSERT_NE(code_link_.find("/#code="), std::string::npos) << code_link_;
  Scenario("access");
}

// Uses the peers' real llama binaries, a working tiny model, and a file named with the markup
// whose content is not a GGUF model. The scenario gets the good model's path and the bad file's
// name.
TEST_F(StudioPageTest, ModelCardsAndATestOnTheRealEngine) {
  const std::string bin = kelto::testing::PeerLlamaBin();
  ASSERT_FALSE(bin.empty());
  env_["KELTOVAN_LLAMA_CLI"] = base::JoinPath(bin, "llama-cli");
  env_["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(bin, "llama-server");
  // Copied before Start, so the studio's first scan of the model folder already finds both files.
  const std::string good = CopyTinyModel();
  WriteTestFile(base::JoinPath(models_, std::string(kHostile) + ".gguf"), "not a model at all");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("models", {{"good_ref", good}, {"bad_name", std::string(kHostile) + ".gguf"}});
}

// The long model is written by ModelHeader from a spec with a 131072-token context, and only its
// path goes to the scenario.
TEST_F(StudioPageTest, CanvasEdits) {
  modelscan::testing::ModelSpec spec;
  spec.context = 131072;
  const std::string long_model = base::JoinPath(models_, "long.gguf");
  modelscan::testing::ModelHeader(spec).Write(long_model, 1 << 20);
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("canvas", {{"long_ref", long_model}});
  // Deleting an agent leaves its unit folder on disk.
  EXPECT_TRUE(base::Exists(base::JoinPath(project_, "agents/agent/kelto.yaml")));
}

// Agent a is a dependency of b and the target of the route from c, and all three agents have saved
// canvas positions. The check after the scenario looks for the route from c now pointing at
// "first", so a rename made on the page has to reach the routes of other agents.
TEST_F(StudioPageTest, RenameCarriesRoutesDependenciesAndLayout) {
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: pair\nversion: 0.1.0\n"
                "agents:\n  a:\n    unit: ./agents/a\n  b:\n    unit: ./b\n    depends_on: [a]\n"
                "  c:\n    unit: ./c\nrouting:\n  - from: a\n    to: b\n  - from: c\n    to: a\n");
  WriteTestFile(base::JoinPath(project_, ".keltovan/studio.json"),
                R"({"a":{"x":111,"y":222},"b":{"x":500,"y":222},"c":{"x":111,"y":500}})");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("rename");
  // Matches the exact YAML layout, with the "to" key indented four spaces under "- from: c".
  EXPECT_NE(Read("kelto-compose.yaml").find("from: c\n    to: first"), std::string::npos)
      << Read("kelto-compose.yaml");
}

// Routes a to b and b to a, forming a cycle, and carries a top-level key, colour, that is not
// otherwise used in these workflows.
TEST_F(StudioPageTest, ACycleIsShownAndItsProblemSelectsTheAgent) {
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: loop\nversion: 0.1.0\n"
                "colour: blue\n"
                "agents:\n  a:\n    unit: ./a\n  b:\n    unit: ./b\n"
                "routing:\n  - from: a\n    to: b\n  - from: b\n    to: a\n");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("problems");
}

TEST_F(StudioPageTest, AnUnreadableWorkflowIsNeverWritten) {
  // The flow list after "agents:" is never closed, so the file cannot be read as YAML.
  const std::string yaml = "apiVersion: keltovan-spec/v1\nagents: [\n";
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"), yaml);
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("broken", {{"yaml", yaml}});
  // The file must be byte for byte what was written, and no backup may appear beside it, so
  // nothing on the page wrote to it.
  EXPECT_EQ(Read("kelto-compose.yaml"), yaml);
  EXPECT_FALSE(base::Exists(base::JoinPath(project_, "kelto-compose.yaml.bak")));
}

TEST_F(StudioPageTest, NamesFromFilesStayText) {
  // One agent is named by the markup, quoted so YAML keeps it as a key, and one is named by 60 W
  // characters. A model file with the markup in its name holds only "GGUF?".
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: odd\nversion: 0.1.0\n"
                "agents:\n  \"" +
                    std::string(kHostile) + "\":\n    unit: ./x\n  " + std::string(60, 'W') +
                    ":\n    unit: ./w\n");
  WriteTestFile(base::JoinPath(models_, std::string(kHostile) + ".gguf"), "GGUF?");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("hostile");
}

// One agent "writer" whose own unit runs `model`, placed on the canvas.
void WriterProject(const std::string& project, const std::string& model) {
  // Writes one workflow with the agent "writer", its own unit folder and a canvas position of
  // 100,100. The unit has a chat entrypoint, the system prompt "The old instructions.", a 2048
  // context and a CPU preference. Callers that never run the model pass models_/none.gguf, a path
  // nothing creates.
  WriteTestFile(base::JoinPath(project, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: one\nversion: 0.1.0\n"
                "agents:\n  writer:\n    unit: ./agents/writer\n");
  WriteTestFile(base::JoinPath(project, "agents/writer/kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: writer\nversion: 0.1.0\nmodels:\n"
                "  - id: main\n    source: " +
                    model +
                    "\n    context: 2048\nentrypoint:\n  type: chat\n"
                    "  system_prompt: The old instructions.\nhardware:\n  prefer: [cpu]\n");
  WriteTestFile(base::JoinPath(project, ".keltovan/studio.json"),
                R"({"writer":{"x":100,"y":100}})");
}

TEST_F(StudioPageTest, TwoTabsAndAnEditorNeverOverwriteEachOther) {
  // Starts on an empty project folder, with no workflow written first.
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("tabs");
}

TEST_F(StudioPageTest, AReloadAfterAChangeElsewhereKeepsWhatWasTyped) {
  WriterProject(project_, base::JoinPath(models_, "none.gguf"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("keepunits");
}

TEST_F(StudioPageTest, MakingAUnitNeverWritesOverOne) {
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("creates");
}

TEST_F(StudioPageTest, AReadAnsweredAfterTheWriteLeavesTheWrittenVersion) {
  WriterProject(project_, base::JoinPath(models_, "none.gguf"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("lateread");
}

TEST_F(StudioPageTest, TheSameFieldChangedInTwoTabsIsShownAndOffered) {
  WriterProject(project_, base::JoinPath(models_, "none.gguf"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("clash");
}

// The studio's process id is passed, so the scenario can act on this exact studio process while
// the test waits.
TEST_F(StudioPageTest, ARestartedStudioGetsWhatWasTypedWhileItWasAway) {
  WriterProject(project_, base::JoinPath(models_, "none.gguf"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("restart", {{"studio_pid", static_cast<int64_t>(studio_.pid())}});
}

TEST_F(StudioPageTest, SmallWindowsKeepEverythingInReach) {
  CopyTinyModel();
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("small");
}

TEST_F(StudioPageTest, TheKeyboardAloneSelectsMovesConnectsDeletesAndCloses) {
  // Two agents with no routes, placed 400 apart on the same row.
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: keys\nversion: 0.1.0\n"
                "agents:\n  a:\n    unit: ./a\n  b:\n    unit: ./b\n");
  WriteTestFile(base::JoinPath(project_, ".keltovan/studio.json"),
                R"({"a":{"x":100,"y":100},"b":{"x":500,"y":100}})");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("keyboard");
}

TEST_F(StudioPageTest, APageClosedRightAfterAnEditKeepsIt) {
  // The scenario gets the instructions it types just before the page closes.
  WriterProject(project_, base::JoinPath(models_, "none.gguf"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("leaving", {{"instructions", "Written just before closing."}});
}

// Runs on the llama.cpp stand-ins, which answer on cue.
class StudioRunTest : public StudioPageTest {
 protected:
  // Runs the base SetUp first, so env_ exists before the llama paths are switched to the fakes in
  // FakesDir. It then writes the reply rules they read through KELTO_FAKE_REPLIES. A rule applies
  // when its match text appears in the input. "slowly" answers after 3000 ms, "wait for me" is
  // held on the release file, "too long" exits with status 1 and an error on stderr, and "facts"
  // and "paragraph" give fixed texts with token counts.
  void SetUp() override {
    StudioPageTest::SetUp();
    const std::string fakes = kelto::testing::FakesDir();
    env_["KELTOVAN_LLAMA_CLI"] = base::JoinPath(fakes, "llama-cli");
    env_["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(fakes, "llama-server");
    // "wait for me" answers once the test lets go; "too long" fails as
    // llama.cpp does on a prompt larger than its context, after printing
    // its chat template.
    WriteTestFile(tmp_.Join("replies.json"), R"({"replies": [
      {"match": "slowly", "in": "all", "text": "one two three four five six seven eight nine ten", "delay_ms": 3000},
      {"match": "wait for me", "in": "all", "text": "Tides follow the moon.", "hold_file": ")" +
                                                 tmp_.Join("release") + R"r("},
      {"match": "too long", "in": "all", "exit": 1, "stderr": "main: chat template: {% for message in messages %}\n{{ message.content }}\n{% endfor %}\nmain: chat template example:\n<|im_start|>system\nYou are a helpful assistant<|im_end|>\nmain: error: prompt is too long (5021 tokens, max 2044)"},
      {"match": "facts", "in": "all", "text": "Tides follow the moon.", "tokens": 5},
      {"match": "paragraph", "in": "all", "text": "The sea rises and falls with the moon.", "tokens": 9}
    ]})r");
    env_["KELTO_FAKE_REPLIES"] = tmp_.Join("replies.json");
  }
};

// The scenario gets the release path, so it can let go of the held "wait for me" reply at a time
// of its choosing.
TEST_F(StudioRunTest, ExampleRunsThenStops) {
  const std::string model = CopyTinyModel();
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("runs", {{"model_ref", model}, {"release", tmp_.Join("release")}});
}

TEST_F(StudioRunTest, RunInTwoTabsOnAHandWrittenWorkflow) {
  // Read must run after WriterProject, because the compose file it returns is rewritten with a
  // leading "# by hand" comment line, making it a workflow not laid out by the studio.
  WriterProject(project_, CopyTinyModel());
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "# by hand\n" + Read("kelto-compose.yaml"));
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("tworuns");
}

TEST_F(StudioRunTest, EveryTextReadsInBothThemes) {
  const std::string model = CopyTinyModel();
  WriteTestFile(base::JoinPath(models_, "broken.gguf"), "not a model at all");
  // Two agents with their own units use the same tiny model. The route from a to b carries the
  // condition "a.ok", and a broken model file sits beside the good one.
  for (const std::string agent : {"a", "b"}) {
    WriteTestFile(
        base::JoinPath(project_, "agents/" + agent + "/kelto.yaml"),
        "apiVersion: keltovan-spec/v1\nname: " + agent +
            "\nversion: 0.1.0\nmodels:\n  - id: main\n    source: " + model +
            "\n    context: 2048\nentrypoint:\n  type: chat\n  system_prompt: Write facts.\n");
  }
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: looks\nversion: 0.1.0\n"
                "agents:\n  a:\n    unit: ./agents/a\n  b:\n    unit: ./agents/b\n"
                "routing:\n  - from: a\n    to: b\n    condition: a.ok\n");
  WriteTestFile(base::JoinPath(project_, ".keltovan/studio.json"),
                R"({"a":{"x":100,"y":100},"b":{"x":500,"y":100}})");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("contrast");
}

TEST_F(StudioRunTest, InstructionsTypedJustBeforeRunReachIt) {
  WriterProject(project_, CopyTinyModel());
  // Set before Start, because only the env_ present at launch reaches the fakes. The scenario gets
  // the same path, so it can read what the fake received.
  env_["KELTO_FAKE_LOG"] = tmp_.Join("fake.jsonl");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("typedrun", {{"instructions", "Answer in exactly four words."},
                        {"fake_log", tmp_.Join("fake.jsonl")}});
}

TEST_F(StudioRunTest, ReadableButtonsAgentsSideBySideAndASteadySheet) {
  CopyTinyModel();
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("looks");
}

// "blocked" is a regular file, so the state path "blocked/state.jsonl" beneath it cannot be
// created. The scenario gets "blocked" as the part of the error to look for.
TEST_F(StudioRunTest, AStreamWithoutDoneEndsWithTheClosingLine) {
  // The shared-state log cannot be opened, so the child fails before its
  // first event and prints nothing on its standard output.
  WriteTestFile(base::JoinPath(project_, "blocked"), "a file, not a folder\n");
  WriteTestFile(base::JoinPath(project_, "kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: cut\nversion: 0.1.0\n"
                "agents:\n  a:\n    unit: ./a\n"
                "shared_state:\n  backend: file\n  path: blocked/state.jsonl\n");
  no_browser_ = true;
  Start({"--no-browser", project_});
  Scenario("cutoff", {{"error_part", "blocked"}});
}

TEST_F(StudioPageTest, WorkspaceHome) {
  // The workspace folder is not created here; Start is given only its path.
  const std::string ws = tmp_.Join("workspace");
  no_browser_ = true;
  Start({"--no-browser", "--workspace", ws});
  Scenario("home", {{"workspace", ws}});
}

// The apps views over a signed catalog trusted through
// KELTOVAN_HUB_TRUSTED_KEYS, on a host without an inference engine.
class StudioHubPageTest : public StudioPageTest {
 protected:
  // Makes a fresh signing key in the test's own folder and a trust file listing only that key.
  // KELTOVAN_HUB_TRUSTED_KEYS points at that file, so catalogs are accepted only when signed with
  // key_.
  void SetUp() override {
    StudioPageTest::SetUp();
    key_ = hubtest::NewKey(tmp_.path(), "publisher");
    env_["KELTOVAN_HUB_TRUSTED_KEYS"] = hubtest::TrustFile(tmp_.path(), {key_});
  }

  // A published release of `version` pinning `model`, with `capabilities`
  // and `secrets`.
  static base::Json Release(const std::string& version, base::Json model,
                            std::vector<std::string> capabilities = {},
                            std::vector<std::string> secrets = {}) {
    // Overwrites the release's capabilities and secrets with the given lists. Both are empty lists
    // by default.
    base::Json r = hubtest::PublishedRelease(version, std::move(model));
    r["capabilities"] = capabilities;
    r["secrets"] = secrets;
    return r;
  }
  // Builds an app with exactly one release and a single category.
  static base::Json App(const std::string& id, const std::string& name, const std::string& summary,
                        const std::string& category, base::Json release) {
    base::Json app = hubtest::AppWith(id, name, summary, {std::move(release)});
    app["categories"] = std::vector<std::string>{category};
    return app;
  }

  // Signs every catalog in these tests. Its id is also written to the cache meta and passed to the
  // installer.
  hubtest::SigningKey key_;
};

TEST_F(StudioHubPageTest, HomeHubDetailAndAPlanWithBlockers) {
  // One app runs here (the engine a first install downloads), one needs an
  // Ollama model that is not here, one asks for access Studio does not
  // grant and carries markup in its summary.
  base::Json catalog =
      hubtest::CatalogOf(3, {App("acme/notes", "Meeting Notes", "Turns notes into decisions",
                                 "writing", Release("1.0.0", hubtest::HfModel())),
                             App("beta/logs", "Log Doctor", "Explains logs", "operations",
                                 Release("2.0.0", hubtest::OllamaModel())),
                             App("gamma/fetch", "Web Fetcher", std::string(kHostile), "research",
                                 Release("0.3.0", hubtest::HfModel(), {"network"}, {"API_KEY"}))});
  // The studio reads the default catalog address, which nothing serves
  // here: a refresh fails. The scenario puts a verified copy in its cache
  // once Home has shown that there is none.
  const std::string staged = tmp_.Join("cache");
  // The signed catalog goes to a staging folder, not to the cache. The studio therefore starts
  // with no cached catalog, and the scenario copies the staged files into the cache later.
  hubtest::WriteSigned(base::JoinPath(staged, "catalog.json"), hubtest::Text(catalog), {key_});
  // The meta records the default catalog address, an empty string, the current UTC time, 3 (the
  // same number passed to CatalogOf above) and the signing key's id.
  hub::CacheMeta meta{std::string(hub::DefaultCatalogURL()), "", base::Time::Now().UTC(), 3,
                      key_.id};
  ASSERT_TRUE(hub::WriteJSON(base::JoinPath(staged, "meta.json"), base::EncodeJson(meta)));
  // Used only to work out where the cache of the default address lies under this test's home
  // folder, which is handed to the scenario as cache_dir.
  hub::Source source;
  source.home = tmp_.Join("home");
  no_browser_ = true;
  Start({"--no-browser", "--hub-catalog", std::string(hub::DefaultCatalogURL()), project_});
  Scenario("hub", {{"cache_from", staged},
                   {"cache_dir", source.CacheDir(hub::DefaultCatalogURL())},
                   {"hostile", kHostile}});
}

// Installing, testing, going back and removing from the page, on the
// llama.cpp stand-ins, which answer the acceptance case on cue: the reply
// script is rewritten by the scenario.
TEST_F(StudioHubPageTest, InstallFromAFileTestGoBackAndRemove) {
  // Unlike StudioRunTest, no reply file is written here: the path goes to the child and to the
  // scenario, which writes the rules.
  const std::string fakes = kelto::testing::FakesDir();
  env_["KELTOVAN_LLAMA_CLI"] = base::JoinPath(fakes, "llama-cli");
  env_["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(fakes, "llama-server");
  env_["KELTO_FAKE_REPLIES"] = tmp_.Join("replies.json");
  // The revision is 40 'c' characters. Bytes is 12, the length of "page weights", whose digest
  // pins the model.
  const hub::Model model{.name = "Tiny Chat",
                         .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/t.gguf",
                         .digest = crypto::DigestOf("page weights")->str(),
                         .bytes = 12,
                         .license = "Apache-2.0"};
  // The pinned model is already in the store.
  WriteTestFile(tmp_.Join("home/blobs/sha256/" + model.digest.substr(7)), "page weights");
  std::vector<base::Json> releases;
  base::Json files = base::Json::object();
  // Two versions are built, so the page has a newer release to install and an older one to go back
  // to.
  for (const std::string version : {"1.0.0", "1.1.0"}) {
    // One acceptance case, passed by an answer with "hello" in it.
    const std::string archive = hubtest::Pack(
        {{"kelto.yaml", "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + version +
                            "\nmodels:\n  - source: " + model.source +
                            "\n    sha256: " + model.digest.substr(7) +
                            "\nentrypoint:\n  type: chat\n  system_prompt: Be brief.\n"},
         {"evals/suite.yaml",
          "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: notes\nmax_tokens: 16\ncases:\n"
          "  - name: greets\n    prompt: Say hello.\n    expect: {contains: [hello]}\n"}});
    const std::string file = tmp_.Join("notes-" + version + ".tar.gz");
    WriteTestFile(file, archive);
    files[version] = file;
    base::Json release = hubtest::PublishedRelease(version, {{"name", model.name},
                                                             {"source", model.source},
                                                             {"digest", model.digest},
                                                             {"bytes", model.bytes},
                                                             {"license", model.license}});
    // The release points at the unit by name and version. Its source digest and size are set to
    // those of this version's own archive.
    release["unitRef"] = "notes:" + version;
    release["source"]["digest"] = crypto::DigestOf(archive)->str();
    release["source"]["bytes"] = static_cast<int64_t>(archive.size());
    releases.push_back(release);
  }
  // The catalog is written to a local file, which is passed to --hub-catalog instead of an
  // address.
  const std::string catalog = tmp_.Join("catalog/catalog.v4.json");
  hubtest::WriteSigned(catalog,
                       hubtest::Text(hubtest::CatalogOf(
                           1, {hubtest::AppWith("acme/notes", "Meeting Notes",
                                                "Turns notes into decisions", releases)})),
                       {key_});
  no_browser_ = true;
  Start({"--no-browser", "--hub-catalog", catalog, project_});
  Scenario("jobs",
           {{"files", files}, {"replies", tmp_.Join("replies.json")}, {"home", tmp_.Join("home")}});
  // Nothing is left running of the acceptance tests.
  EXPECT_THAT(kelto::testing::ProcessesWith(tmp_.Join("home")), ::testing::IsEmpty());
}

// Installed apps at work in their own view: a log app with a file input
// and a Markdown answer, and a documents app with the collection picker,
// both on the llama.cpp stand-in, which answers on cue.
class StudioAppPageTest : public StudioHubPageTest {
 protected:
  // Builds on the hub fixture, with the fake llama binaries. HOME points at a user folder whose
  // Downloads directory is created here and later passed to the scenario as the download target.
  void SetUp() override {
    StudioHubPageTest::SetUp();
    const std::string fakes = kelto::testing::FakesDir();
    env_["KELTOVAN_LLAMA_CLI"] = base::JoinPath(fakes, "llama-cli");
    env_["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(fakes, "llama-server");
    env_["HOME"] = tmp_.Join("user");
    ASSERT_TRUE(base::MakeDirs(tmp_.Join("user/Downloads"), 0700));
    // The documents rule's reply quotes what the passage does not say, so
    // the answer is unverified after the retry.
    const std::string unchecked =
        R"({\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 9999.\",)"
        R"(\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code )"
        R"(is 9999 always.\"}]}],\"limitations\":[]})";
    WriteTestFile(tmp_.Join("replies.json"), R"({"replies": [
      {"match": "lockout", "in": "all", "text": ")" +
                                                 unchecked + R"("},
      {"match": "slowly", "in": "all", "text": "one two three four five six", "delay_ms": 3000},
      {"match": "markup", "in": "all", "text": "# Title\n<img src=x onerror=alert(1)>\n- **first** item\nA closing line."},
      {"match": "net down", "in": "all", "text": "- Line 2 – disk full"},
      {"match": "disk full", "in": "all", "text": "- Line 2 – disk full"}
    ]})");
    env_["KELTO_FAKE_REPLIES"] = tmp_.Join("replies.json");
  }

  // Installs `id` 1.0.0 from a source of `files` and a kelto.yaml pinning
  // the peers' tiny model (already in the store), as an installation from
  // the catalog file does.
  void InstallApp(const hub::App& app, const std::string& archive) {
    // Every call writes the archive to the same source.tar.gz, overwriting the previous one. That
    // is fine only because each install finishes before the next call. The first release of the
    // app is staged with the key id and catalog path, then activated.
    const std::string file = tmp_.Join("source.tar.gz");
    WriteTestFile(file, archive);
    hub::Installer installer;
    installer.home = tmp_.Join("home");
    auto staged = installer.Begin(*base::Context::Background(), app, app.releases[0], key_.id,
                                  catalog_, file);
    ASSERT_TRUE(staged) << staged.error().message();
    auto record = installer.Activate(*staged, std::nullopt);
    ASSERT_TRUE(record) << record.error().message();
  }
  // Adds a kelto.yaml to the given files, pinning model_'s source and digest with temperature 0.
  // model_ must therefore be set before the first call. The documents capability is added only
  // when requested.
  std::string Archive(const std::string& unit, bool documents,
                      std::map<std::string, std::string> files) {
    files["kelto.yaml"] = "apiVersion: keltovan-spec/v1\nname: " + unit + "\nversion: 1.0.0\n" +
                          (documents ? "capabilities: [documents]\n" : "") +
                          "models:\n  - source: " + model_["source"].get<std::string>() +
                          "\n    sha256: " + model_["digest"].get<std::string>().substr(7) +
                          "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be "
                          "brief.\nhardware:\n  prefer: [cpu]\n";
    return hubtest::Pack(files);
  }
  // Builds release 1.0.0 with the documents capability when requested. Its unitRef and source
  // digest and size describe exactly this archive.
  base::Json AppRelease(const std::string& unit, const std::string& archive, bool documents) {
    base::Json r =
        Release("1.0.0", model_,
                documents ? std::vector<std::string>{"documents"} : std::vector<std::string>{});
    r["unitRef"] = unit + ":1.0.0";
    r["source"]["digest"] = crypto::DigestOf(archive)->str();
    r["source"]["bytes"] = static_cast<int64_t>(archive.size());
    return r;
  }

  // Safe to call tmp_.Join here, because the base-class members, tmp_ among them, are built before
  // this class's own members.
  std::string catalog_ = tmp_.Join("catalog/catalog.json");
  // Empty until the test fills it; Archive and AppRelease read it.
  base::Json model_;
};

TEST_F(StudioAppPageTest, AppFormsRunAndShowTheirAnswers) {
  // The real tiny model's bytes give the pinned digest and size. The same bytes are then stored as
  // the blob, so installs find the model already in place.
  const std::string weights = kelto::testing::ReadTestFile(kelto::testing::PeerTinyModel());
  model_ = {{"name", "Tiny Chat"},
            {"source", "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.gguf"},
            {"digest", crypto::DigestOf(weights)->str()},
            {"bytes", static_cast<int64_t>(weights.size())},
            {"license", "Apache-2.0"}};
  WriteTestFile(tmp_.Join("home/blobs/sha256/" + model_["digest"].get<std::string>().substr(7)),
                weights);
  // The log app's form takes a question or a log file, and at least one of the two is required. It
  // shows a Markdown diagnosis and offers a crash log sample.
  const std::string logs = Archive(
      "logs", false,
      {{"app-ui.yaml",
        "schemaVersion: 1\nkind: application-ui\nlayout: form\ntitle: Log Doctor\n"
        "description: Explains what went wrong.\ninputs:\n"
        "  - {id: question, type: textarea, label: Question, bind: prompt, placeholder: Ask}\n"
        "  - {id: log, type: file, label: Log file, bind: input, accept: [.log, .txt]}\n"
        "validation:\n  oneOfRequired: [question, log]\n"
        "submit: {label: Diagnose, action: run}\n"
        "outputs:\n  - {id: answer, type: markdown, label: Diagnosis}\n"
        "samples:\n  - {label: Crash, input: log, file: samples/crash.log}\n"},
       {"samples/crash.log", "boot ok\ndisk full\n"}});
  // The manuals app asks for the documents capability. Its form has a collection input seeded from
  // the archive's manuals folder and answers with an answer output.
  const std::string manuals =
      Archive("manuals", true,
              {{"app-ui.yaml",
                "schemaVersion: 1\nkind: application-ui\nlayout: form\ntitle: Manuals\ninputs:\n"
                "  - {id: docs, type: collection, label: Manuals, bind: collection, "
                "sampleDocuments: manuals}\n"
                "  - {id: question, type: textarea, label: Question, bind: prompt}\n"
                "submit: {label: Ask, action: run}\n"
                "outputs:\n  - {id: answer, type: answer, label: Answer}\n"},
               {"manuals/guide.md", "# Lockout\n\nThe lockout code is 4471.\n"}});
  base::Json catalog =
      hubtest::CatalogOf(1, {App("acme/logs", "Log Doctor", "Explains logs", "operations",
                                 AppRelease("logs", logs, false)),
                             App("acme/manuals", "Manual Answers", "Answers from manuals",
                                 "documents", AppRelease("manuals", manuals, true))});
  hubtest::WriteSigned(catalog_, hubtest::Text(catalog), {key_});
  // The same catalog text is parsed again, so InstallApp gets hub::App values with their releases.
  auto parsed = hub::Parse(hubtest::Text(catalog));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Both apps are installed before Start, so the studio finds them already present.
  InstallApp(parsed->apps[0], logs);
  InstallApp(parsed->apps[1], manuals);

  const std::string files = tmp_.Join("files");
  WriteTestFile(files + "/big.log", std::string(300 * 1024, 'x'));
  // The explicit length 8 keeps the NUL after "boot". Without it the string would stop at the NUL
  // and the file would hold only "boot".
  WriteTestFile(files + "/zero.log", std::string("boot\0ok\n", 8));
  // The .exe and .docx files hold two bytes each, and big.log is 300 KiB of 'x', giving the
  // scenario files of other kinds and a large size to offer.
  WriteTestFile(files + "/tool.exe", "MZ");
  WriteTestFile(files + "/good.log", "boot ok\ndisk full\n");
  WriteTestFile(files + "/net.log", "boot ok\nnet down\n");
  WriteTestFile(files + "/notes.md", "# Pumps\n\nPumps are serviced every spring.\n");
  WriteTestFile(files + "/report.docx", "PK");
  no_browser_ = true;
  Start({"--no-browser", "--hub-catalog", catalog_, project_});
  // Passes the folder of prepared files and the Downloads folder under the test's HOME.
  Scenario("apps", {{"files", files}, {"downloads", tmp_.Join("user/Downloads")}});
}

}  // namespace
}  // namespace kelto::studio
