// A unit opened as an agent, in this process, on the llama.cpp stand-ins:
// its tools on and off, a documents unit answering and evaluated from its
// documents, a named session over two runs, an evaluation with one failing
// case (and one interrupted), and what Close leaves behind.

#include "runpath/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/llamaserver.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "runpath/answer.h"
#include "session/session.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::runpath {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;

// The fake engines read these replies through KELTO_FAKE_REPLIES. The tests below expect a call to
// the lookup tool for "Use the tool", "done" once the tool's output "found it" comes back, the
// grounded JSON answer when the guide's passage is in the request, "hello there" for "hello", and
// "London" from the entry without a match for everything else.
constexpr char kAgentReplies[] = R"({"replies":[
  {"match":"Use the tool","tool_calls":[{"id":"c1","name":"lookup","arguments":{}}]},
  {"match":"found it","text":"done"},
  {"match":"Enter it twice","text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 4471.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"},
  {"match":"hello","text":"hello there"},
  {"text":"London"}]})";

// Shipped as docs/guide.md by the documents units: its "Enter it twice." line is what the grounded
// reply matches, and 4471 is what the suites look for.
constexpr char kLockoutGuide[] = "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n";

class AgentTest : public ::testing::Test {
 protected:
  // The temporary folder must exist before any test runs, because TMPDIR points at it and
  // FoldersLeft lists it.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(Tmp(), 0700));
    auto opened = store::OpenRoot(tmp_.Join("home"));
    ASSERT_TRUE(opened) << opened.error().message();
    st_ = *opened;
    // Every unit and spec in these tests points at this one file, which holds only the text GGUF.
    WriteTestFile(tmp_.Join("model.gguf"), "GGUF");
  }

  // The kelto- working folders of the code under test land here, because TMPDIR is set to it.
  std::string Tmp() const { return tmp_.Join("tmp"); }

  // A chat unit folder `name` on the test's model with `extra` manifest text
  // and `files`; scripts (*.sh) are made executable.
  LoadedUnit Unit(const std::string& name, const std::string& extra = "",
                  const std::map<std::string, std::string>& files = {}) {
    // Each unit is written at version 1.0.0, so its reference reads name:1.0.0 in logs, reports
    // and errors.
    const std::string dir = tmp_.Join(name);
    kelto::testing::WriteUnit(dir, name, "1.0.0",
                              kelto::testing::ChatUnitBody(tmp_.Join("model.gguf")) + extra);
    for (const auto& [file, data] : files) {
      WriteTestFile(base::JoinPath(dir, file), data);
      // Script tools are run as commands, so they need the execute bits.
      if (file.ends_with(".sh")) {
        EXPECT_EQ(::chmod(base::JoinPath(dir, file).c_str(), 0755), 0);
      }
    }
    auto m = manifest::Load(dir);
    EXPECT_TRUE(m) << m.error().message();
    // When the manifest fails to load, the test is already marked failed; an empty manifest is
    // returned only so the caller can go on.
    return {.manifest = m ? *m : manifest::Manifest{}, .dir = dir};
  }
  // The lookup script prints "found it", the text the reply script answers with "done".
  LoadedUnit Tooled() {
    return Unit("tooled",
                "tools:\n  - name: lookup\n    description: Looks it up\n    exec:\n"
                "      type: script\n      command: [./lookup.sh]\n",
                {{"lookup.sh", "#!/bin/sh\necho found it\n"}});
  }

  // The agent spec of the test's own model on a llama-server stand-in of
  // its own, on the CPU.
  AgentSpec OnServer(Tools tools = Tools::kOff) {
    AgentSpec spec;
    // kGiven makes the agent use the model named here rather than the unit's own.
    spec.weights = WeightsChoice::kGiven;
    spec.model = {.source = tmp_.Join("model.gguf"), .path = tmp_.Join("model.gguf")};
    spec.backend_choice = BackendChoice::kGiven;
    // A backend handed in by the spec, so the agent is expected to run on it rather than choose
    // one.
    spec.backend = std::make_shared<engine::LlamaServer>();
    spec.device = "cpu";
    spec.tools = tools;
    spec.no_sandbox = true;  // this test program cannot confine them
    return spec;
  }

  // A suite that fails to parse fails the test and yields an empty suite.
  static eval::Suite Suite(const std::string& yaml) {
    auto s = eval::Parse(yaml);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : eval::Suite{};
  }

  // The kelto- folders left in the temporary folder (the server stand-in's
  // logs stay there by design).
  std::vector<std::string> FoldersLeft() const {
    std::vector<std::string> left;
    // The llama-server folders are skipped, so an empty result means the agent removed everything
    // else it made.
    for (const auto& n : base::ReadDirNamesIfAny(Tmp()).value_or(std::vector<std::string>{}))
      if (n.starts_with("kelto-") && !n.starts_with("kelto-llama-server-")) left.push_back(n);
    return left;
  }

  std::string FakeLog() const {
    // Reads at most 16 MiB (1 << 24). A missing log reads as the empty string, so substring checks
    // fail instead of erroring.
    return base::ReadFileLimited(tmp_.Join("fake.log"), 1 << 24).value_or("");
  }

  const base::Context& ctx_ = kelto::testing::Bg();
  kelto::testing::TempHome tmp_;
  // env_ is declared after tmp_, so tmp_ already exists when these paths are joined.
  ScopedEnv env_{{"TMPDIR", tmp_.Join("tmp")},
                 {"KELTOVAN_HOME", tmp_.Join("home")},
                 {"KELTOVAN_LLAMA_CLI", kelto::testing::FakesDir() + "/llama-cli"},
                 {"KELTOVAN_LLAMA_SERVER", kelto::testing::FakesDir() + "/llama-server"},
                 {"OLLAMA_HOST", "http://127.0.0.1:9"},
                 {"KELTO_FAKE_REPLIES", kAgentReplies},
                 {"KELTO_FAKE_LOG", tmp_.Join("fake.log")},
                 {"KELTO_FAKE_LOAD_MS", "0"}};
  // Assigned in SetUp from the store opened at the home folder.
  store::Store st_;
};

TEST_F(AgentTest, ToolsOnAndOff) {
  struct Case {
    Tools tools;
    size_t offered;
    std::string generated;     // by Generate, the evaluation hook
    bool request_holds_tools;  // the engine was offered the tool
  } cases[] = {
      {Tools::kOn, 1, "done", true},
      // Without tools the hook is one generation, and the model's call
      // goes unanswered.
      {Tools::kOff, 0, "", false},
  };
  // The case runs twice with the same agent folder, so each pass first removes the fake's log and
  // checks only its own requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools == Tools::kOn ? "on" : "off");
    (void)base::RemoveFile(tmp_.Join("fake.log"));
    // One tool is offered with tools on, none with them off.
    auto a = OpenAgent(ctx_, st_, Tooled(), OnServer(c.tools));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->tools().size(), c.offered);
    if (c.tools == Tools::kOn) {
      // With tools on, Answer runs two turns: the model calls lookup, the script's output "found
      // it" goes back, and the model then says "done". That makes one step and turns == 2.
      auto answered = a->Answer(ctx_, {.messages = {{.role = "user", .content = "Use the tool"}}});
      ASSERT_TRUE(answered.ok()) << answered.error().message();
      EXPECT_EQ(answered->text, "done");
      ASSERT_EQ(answered->steps.size(), 1u);
      EXPECT_EQ(answered->steps[0].result, "found it");
      EXPECT_FALSE(answered->steps[0].is_error);
      EXPECT_EQ(answered->turns, 2);
    }
    // Generate goes through the same path as evaluation. With tools off it is a single generation
    // whose reply is only a tool call, so its text is empty.
    auto generated = a->Generate(ctx_, *a->backend(), a->Prompt("Use the tool", 16, 0));
    ASSERT_TRUE(generated) << generated.error().message();
    EXPECT_EQ(generated->text, c.generated);
    // The fake's log shows whether the request JSON carried a tools array.
    EXPECT_EQ(base::Contains(FakeLog(), R"("tools":[{)"), c.request_holds_tools) << FakeLog();
  }
}

TEST_F(AgentTest, DocumentsUnit) {
  const std::string shipped = "capabilities: [documents]\ndocuments:\n  sources: [docs/guide.md]\n";
  // This suite lists no documents, so any case that passes takes its evidence from the unit's
  // shipped guide.
  const eval::Suite bare = Suite(
      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: lockout\ncases:\n"
      "  - name: code\n    prompt: What is the lockout code?\n    expect: {contains: ['4471']}\n");
  struct Case {
    std::string name;
    Documents documents;
    std::string manifest;  // beyond the chat unit
    std::string answer;    // what Answer starts with
    std::string error;     // of Evaluate; empty: the case passes
  } cases[] = {
      {"shipped", Documents::kShipped, shipped, "status: answered\n1. The code is 4471.", ""},
      {"for the suite", Documents::kSuite, shipped, "London", ""},
      {"none shipped", Documents::kShipped, "capabilities: [documents]\n", "London",
       "none-shipped:1.0.0 answers from documents, so its eval suite must list documents: to "
       "index, or the unit must ship some (documents.sources)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name is also the unit name, which is why the error reads "none-shipped:1.0.0".
    std::string name = base::ReplaceAll(c.name, " ", "-");
    AgentSpec spec = OnServer();
    spec.documents = c.documents;
    // The spec keeps a pointer, so bare must outlive every agent opened in the loop.
    spec.suite = &bare;
    auto a = OpenAgent(ctx_, st_, Unit(name, c.manifest, {{"docs/guide.md", kLockoutGuide}}), spec);
    ASSERT_TRUE(a) << a.error().message();
    auto answered =
        a->Answer(ctx_, {.messages = {{.role = "user", .content = "What is the lockout code?"}}});
    ASSERT_TRUE(answered.ok()) << answered.error().message();
    // A shipped-documents unit answers grounded, as the rendered status and claim. With kSuite,
    // Answer is plain chat and gets "London", yet Evaluate still passes from the shipped guide.
    EXPECT_TRUE(answered->text.starts_with(c.answer)) << answered->text;
    // What the engine told of its generation comes along, answered from
    // documents or not.
    EXPECT_GT(answered->prompt_tokens, 0);
    EXPECT_EQ(answered->finish_reason, "stop");

    // With no documents in the suite or the unit, this fails with the message in the last case
    // instead of giving a report.
    auto report = a->Evaluate(ctx_, bare, {.prefer = {"cpu"}});
    if (c.error.empty()) {
      ASSERT_TRUE(report) << report.error().message();
      ASSERT_EQ(report->targets.size(), 1u);
      EXPECT_EQ(report->targets[0].passed, 1);
      // The evaluation runs on the agent's own server backend, not the one-shot engine.
      EXPECT_EQ(report->targets[0].backend, "llama.cpp/server");
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), c.error);
    }
    // After Close, no working folder of the agent remains, including any made for the evaluation's
    // index.
    a->Close();
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
  }
}

TEST_F(AgentTest, SessionOverTwoRuns) {
  const LoadedUnit unit = Unit("chatty");
  std::vector<std::string> logged;
  // Each run gets its own Cleanups, which go out of scope at the end of the iteration. The session
  // "chat" is the only thing carried between runs.
  for (const char* prompt : {"hello", "again"}) {
    Cleanups cleanups;
    // logf collects each run's status lines, including the resume line checked below.
    RunOptions options{.prompt = prompt, .session = "chat", .logf = [&](std::string_view l) {
                         logged.emplace_back(l);
                       }};
    auto answer = RunChat(ctx_, st_, unit, options, cleanups);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->session, "chat");
  }
  EXPECT_THAT(logged, ::testing::Contains("running chatty:1.0.0 on CPU via llama.cpp/server"));
  // The second run finds the first run's two messages: "hello" and "hello there".
  EXPECT_THAT(logged, ::testing::Contains("resuming chat with 2 message(s) of history"));
  auto sess = session::Load(st_, "chat");
  ASSERT_TRUE(sess && *sess) << (sess ? "" : sess.error().message());
  std::vector<std::string> texts;
  for (const auto& m : (*sess)->messages) texts.push_back(m.content);
  // "again" matches no scripted entry, so the second reply is the fallback "London".
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello there", "again", "London"}));
  EXPECT_EQ((*sess)->backend, "llama.cpp/server");
  // Each run is recorded; the second one's request carried the first.
  EXPECT_EQ(base::ReadDirNamesIfAny(st_.root + "/logs").value_or(std::vector<std::string>{}).size(),
            4u);  // a record and a log per run
  EXPECT_THAT(FakeLog(), HasSubstr("hello there"));
  // Both runs' Cleanups have stopped every process started under the test's folder.
  EXPECT_EQ(kelto::testing::ProcessesWith(tmp_.path()), std::vector<pid_t>{});
}

TEST_F(AgentTest, EvaluationWithOneFailingCase) {
  const eval::Suite suite = Suite(
      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: basics\ncases:\n"
      "  - name: greets\n    prompt: Say hello.\n    expect: {contains: [hello]}\n"
      "  - name: capital\n    prompt: Capital of France?\n    expect: {contains: [Paris]}\n");
  AgentSpec spec;
  // kOwn takes the model from the unit's manifest, which is checked just below.
  spec.weights = WeightsChoice::kOwn;
  // kNone opens no backend, so backend() is null and evaluation has to pick one per call.
  spec.backend_choice = BackendChoice::kNone;
  auto a = OpenAgent(ctx_, st_, Unit("scored"), spec);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->model().path, tmp_.Join("model.gguf"));
  EXPECT_EQ(a->backend(), nullptr);

  // Without backends of its own, the evaluation runs on the one-shot
  // engine; a further model is scored with the unit's context and prompt.
  const ModelFile other{.source = "other.gguf", .path = tmp_.Join("model.gguf"), .override = true};
  struct Case {
    const ModelFile* model;
    std::string recorded;
  } cases[] = {{nullptr, tmp_.Join("model.gguf")}, {&other, "other.gguf"}};
  for (const Case& c : cases) {
    auto report = a->Evaluate(ctx_, suite, {.model = c.model, .prefer = {"cpu"}});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->unit, "scored:1.0.0");
    EXPECT_EQ(report->model, c.recorded);
    EXPECT_EQ(report->model_override, c.model != nullptr);
    ASSERT_EQ(report->targets.size(), 1u);
    const eval::TargetResult& t = report->targets[0];
    // This is the one-shot engine, not the server, because the agent has no backend of its own.
    EXPECT_EQ(t.backend, "llama.cpp");
    EXPECT_EQ(t.passed, 1);
    // "greets" passes because "hello there" contains hello. "capital" gets "London", which lacks
    // Paris, so only one of two passes.
    EXPECT_EQ(t.total, 2);
    ASSERT_EQ(t.cases.size(), 2u);
    EXPECT_TRUE(t.cases[0].Passed());
    EXPECT_FALSE(t.cases[1].Passed());
    EXPECT_EQ(t.cases[1].name, "capital");
    EXPECT_EQ(t.cases[1].output, "London");
  }

  // An interrupted evaluation is no report at all.
  auto cancelled = ctx_.WithCancel();
  // The context is cancelled before Evaluate starts, so it fails without producing a partial
  // report.
  cancelled->Cancel();
  auto report = a->Evaluate(*cancelled, suite, {.prefer = {"cpu"}});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "evaluation interrupted: context canceled");
}

// A fleet's serving answers requests from several threads on one opened
// agent.
TEST_F(AgentTest, AnswersFromSeveralThreads) {
  const std::string shipped = "capabilities: [documents]\ndocuments:\n  sources: [docs/guide.md]\n";
  struct Case {
    std::string name;
    std::string manifest;
    Documents documents;
    std::string question;
    std::string answer;  // what each answer starts with
  } cases[] = {
      {"chat", "", Documents::kNone, "hello", "hello there"},
      {"documents", shipped, Documents::kShipped, "What is the lockout code?",
       "status: answered\n1. The code is 4471."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSpec spec = OnServer(Tools::kOn);
    spec.documents = c.documents;
    auto a =
        OpenAgent(ctx_, st_, Unit(c.name, c.manifest, {{"docs/guide.md", kLockoutGuide}}), spec);
    ASSERT_TRUE(a) << a.error().message();
    // The answers are sized before any thread starts, so each thread's reference to its own
    // element stays valid and no two threads write the same string.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (std::string& out : answers) {
      // The lambda captures a and c by reference; this is sound only because every thread is
      // joined before the iteration ends.
      threads.emplace_back([&] {
        auto r = a->Answer(ctx_, {.messages = {{.role = "user", .content = c.question}}});
        out = r.ok() ? r->text : r.error().message();
      });
    }
    for (std::thread& t : threads) t.join();
    // Every concurrent answer must match a single-threaded one, for plain chat and for grounded
    // answers alike.
    for (const std::string& answer : answers) EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
  }
}

TEST_F(AgentTest, CloseLeavesNoChild) {
  struct Case {
    std::string name;
    AgentSpec spec;
    std::string extra;  // MCP servers of the unit
  } cases[] = {
      {"given server", OnServer(Tools::kOn), ""},
      {"chosen for a run",
       [] {
         // This spec names no backend or model, so the agent chooses a backend for the run.
         AgentSpec s;
         s.tools = Tools::kOn;
         s.no_sandbox = true;
         return s;
       }(),
       ""},
  };
  // Only the second case gets the MCP server. Its pid file is written under the test's folder, so
  // ProcessesWith can see it.
  cases[1].extra = "mcp_servers:\n  echoer:\n    source: \"exec:" + kelto::testing::FakesDir() +
                   "/mcp-server --tools echo --pid-file " + tmp_.Join("mcp.pid") + "\"\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the test's store root as secrets_home.
    c.spec.secrets_home = st_.root;
    auto a = OpenAgent(ctx_, st_, Unit("closing", c.extra), c.spec);
    ASSERT_TRUE(a) << a.error().message();
    auto answered =
        a->Answer(ctx_, {.messages = {{.role = "user", .content = "hello"}}, .max_turns = 2});
    ASSERT_TRUE(answered.ok()) << answered.error().message();
    EXPECT_EQ(answered->text, "hello there");
    // Before Close, at least one child is running under the test's folder.
    EXPECT_NE(kelto::testing::ProcessesWith(tmp_.path()), std::vector<pid_t>{})
        << "the engine, or the MCP server, is running";
    a->Close();
    EXPECT_EQ(kelto::testing::ProcessesWith(tmp_.path()), std::vector<pid_t>{});
    // A second Close must be harmless, and any later Answer then fails with a fixed message.
    a->Close();
    auto after = a->Answer(ctx_, {.messages = {{.role = "user", .content = "hello"}}});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "the agent is closed");
  }
  // The run's choice offered the server's tool beside none of its own.
  EXPECT_THAT(FakeLog(), HasSubstr("echoer__echo"));
}

}  // namespace
}  // namespace kelto::runpath
