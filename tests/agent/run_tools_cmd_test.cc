// The run command with a unit's tools, through the real kelto binary: a
// script tool and the real npm MCP server offered together, called by the
// llama-server stand-in (which scripts the tool calls a random model cannot
// make) and by the real llama-server on the tiny model.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "mcp/mcp_testing.h"
#include "run_cmd_testing.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

constexpr size_t kMaxToolOutputForTest = 65536;

class RunToolsTest : public RunCmdTest {
 protected:
  void SetUp() override {
    RunCmdTest::SetUp();
    env_ = FakeEnv();
    env_["KELTO_FAKE_LOAD_MS"] = "10";
    env_["KELTO_FAKE_LOG"] = log_;
    env_["KELTO_MASTER_KEY"] = "test master key";
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";  // node
  }

  // A word on the MCP server's command line that is this test's alone:
  // other tests run the same server script at the same time, so its path
  // does not tell this test's server from theirs. The server ignores it.
  std::string McpMarker() const { return tmp_.Join("mcp-server-of-this-test"); }

  // A chat unit with the script tool "add", the everything server's "echo"
  // and a mounted secret; `model` is its model file.
  std::string ToolUnit(
      const std::string& name, const std::string& model,
      const std::string& script = "printf 'tool %s got %s' \"$KELTO_TOOL\" \"$(cat)\"\n") {
    std::string server = kelto::mcp::testing::NodeServer("server-everything");
    std::string dir = Unit(name, model,
                           "tools:\n"
                           "  - name: add\n"
                           "    description: Adds two numbers\n"
                           "    parameters:\n"
                           "      type: object\n"
                           "      properties:\n"
                           "        a: {type: number}\n"
                           "        b: {type: number}\n"
                           "    exec:\n"
                           "      type: script\n"
                           "      command: [./add.sh]\n"
                           "mcp_servers:\n"
                           "  everything:\n"
                           "    source: \"exec:node " +
                               server + " stdio " + McpMarker() +
                               "\"\n"
                               "    sandbox:\n"
                               "      allowed_paths: [" +
                               std::string(KELTO_SOURCE_DIR) + "/tests/node/node_modules" +
                               "]\n"
                               "    tools: [echo]\n"
                               "secrets:\n"
                               "  - name: API_TOKEN\n"
                               "    required: true\n"
                               "    mount_path: /run/secrets/api-token\n");
    WriteTestFile(base::JoinPath(dir, "add.sh"), "#!/bin/sh\n" + script);
    EXPECT_EQ(::chmod(base::JoinPath(dir, "add.sh").c_str(), 0755), 0);
    auto set = RunKelto({"secret", "set", name, "API_TOKEN", "s3cr3t"}, env_);
    EXPECT_EQ(set.status, 0) << set.err;
    return dir;
  }

  // The bodies of the chat requests the stand-in server received.
  std::vector<base::Json> ChatBodies() const {
    std::vector<base::Json> out;
    for (const auto& j : FakeLogEntries(log_))
      if (j.value("path", "") == "/v1/chat/completions") out.push_back(j["body"]);
    return out;
  }

  void Script(const std::string& replies) { env_["KELTO_FAKE_REPLIES"] = replies; }

  std::string log_ = tmp_.Join("server.jsonl");
  std::map<std::string, std::string> env_;
};

// The model calls both tools in its first turn and answers in its second.
constexpr char kBothTools[] = R"({"replies": [
  {"match": "Echo: hi", "text": "Both tools answered."},
  {"match": "do both", "tool_calls": [
     {"id": "c1", "name": "add", "arguments": {"a": 2, "b": 3}},
     {"id": "c2", "name": "everything__echo", "arguments": {"message": "hi"}}]}]})";

TEST_F(RunToolsTest, ScriptToolAndMCPServerTogether) {
  std::string unit = ToolUnit("helper", kelto::testing::PeerTinyModel());
  Script(kBothTools);
  auto r = RunKelto({"run", unit, "-p", "do both"}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Both tools answered.\n\n\u2014 5 tokens \u00b7 100.0 tok/s \u00b7 llama.cpp/server on "
            "CPU \u00b7 2 tool call(s) over 2 turn(s)\n");
  EXPECT_TRUE(base::Contains(r.err, "offering 2 tool(s): add, everything__echo\n")) << r.err;
  EXPECT_TRUE(base::Contains(r.err,
                             "  \u2192 add({\"a\":2,\"b\":3})\n"
                             "  \u2713 add \u2014 tool add got {\"a\":2,\"b\":3}\n"
                             "  \u2192 everything__echo({\"message\":\"hi\"})\n"
                             "  \u2713 everything__echo \u2014 Echo: hi\n"))
      << r.err;

  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : bodies[0]["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"add", "everything__echo"}));
  // What the model saw of each tool, in the second turn.
  std::vector<std::string> results;
  for (const auto& m : bodies[1]["messages"])
    if (m.value("role", "") == "tool") results.push_back(m["content"]);
  EXPECT_EQ(results, (std::vector<std::string>{"tool add got {\"a\":2,\"b\":3}", "Echo: hi"}));

  // Nothing outlives the run: no server process, no secret file.
  EXPECT_TRUE(ProcessesWith(McpMarker()).empty()) << "an MCP server outlived the run";
  EXPECT_TRUE(SecretFolders(tmpdir_).empty()) << "a secret file outlived the run";

  // The same run as one JSON document.
  auto j = RunKelto({"run", unit, "-p", "do both", "--json"}, env_);
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = base::ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "device", "eval_tokens_per_sec", "messages",
                                            "steps", "text", "tokens_out", "turns"}));
  ASSERT_EQ((*doc)["steps"].size(), 2u);
  const base::Json& step = (*doc)["steps"][0];
  keys.clear();
  for (auto it = step.begin(); it != step.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "result", "took", "tool", "turn"}));
  EXPECT_EQ(step["tool"], "add");
  EXPECT_EQ(step["turn"], 1);
  EXPECT_TRUE(step["took"].is_number_integer());
  const base::Json& call_msg = (*doc)["messages"][0];
  keys.clear();
  for (auto it = call_msg.begin(); it != call_msg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "tool_calls"}));
  const base::Json& tool_msg = (*doc)["messages"][1];
  keys.clear();
  for (auto it = tool_msg.begin(); it != tool_msg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "name", "role", "tool_call_id"}));
  EXPECT_EQ(call_msg["tool_calls"][0],
            base::Json::parse(R"({"arguments": "{\"a\":2,\"b\":3}", "id": "c1", "name": "add"})"));
}

TEST_F(RunToolsTest, RealServerReceivesTheToolDefinitions) {
  // A model file of its own, so that its server is found by its path.
  std::string model = tmp_.Join("tools-model.gguf");
  auto bytes = base::ReadRegularFile(kelto::testing::PeerTinyModel(), 64 << 20);
  ASSERT_TRUE(bytes);
  WriteTestFile(model, *bytes);
  std::string unit = ToolUnit("realtools", model);
  auto env = RealEnv();
  env["KELTO_MASTER_KEY"] = env_["KELTO_MASTER_KEY"];
  env["PATH"] = env_["PATH"];
  // The server logs every request in full, tool grammar included.
  env["LLAMA_ARG_LOG_VERBOSITY"] = "1000";
  auto r = RunKelto({"run", unit, "-p", "add 2 and 3", "-n", "8", "--max-turns", "2"}, env);
  EXPECT_TRUE(base::Contains(r.err, "offering 2 tool(s): add, everything__echo\n")) << r.err;
  // A random model may answer, call a tool or write a broken call: the run
  // either ends with its footer or with one error line.
  if (r.status == 0) {
    EXPECT_TRUE(base::Contains(r.out, " \u00b7 llama.cpp/server on CPU")) << r.out;
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(base::Contains(r.err, "\nkelto: ")) << r.err;
  }
  std::string logged;
  auto names = base::ReadDirNames(tmpdir_);
  ASSERT_TRUE(names);
  for (const auto& n : *names)
    if (n.starts_with("kelto-llama-server-"))
      logged += base::ReadFileLimited(base::JoinPath(tmpdir_, n), 64 << 20).value_or("");
  EXPECT_TRUE(base::Contains(logged, "everything__echo")) << "the engine never saw the MCP tool";
  EXPECT_TRUE(base::Contains(logged, "\"add\"")) << "the engine never saw the script tool";
  EXPECT_TRUE(ProcessesWith(model).empty()) << "a llama-server outlived the run";
  EXPECT_TRUE(ProcessesWith(McpMarker()).empty()) << "an MCP server outlived the run";
  EXPECT_TRUE(SecretFolders(tmpdir_).empty()) << "a secret file outlived the run";
}

// A unit whose one script tool "t" runs `body`; the model calls it once
// with `arguments` and then answers "done".
struct Outcome {
  std::string name;
  std::string body;
  std::string arguments;  // JSON text of the arguments as the model sends them
  std::string result;     // what the model is handed
  bool is_error;
};

TEST_F(RunToolsTest, ScriptToolOutcomesAsTheModelSeesThem) {
  std::string cut(kMaxToolOutputForTest, 'x');
  Outcome cases[] = {
      {"success", "cat\n", R"({"n": 1})", R"({"n":1})", false},
      {"silent", "true\n", "{}", "(the tool produced no output)", false},
      {"failure", "echo partial\necho boom >&2\nexit 3\n", "{}", "Error: boom", true},
      {"silent failure", "exit 3\n", "{}", "Error: exit status 3", true},
      {"bad arguments", "echo never run\n", R"("{bad")",
       "Error: arguments are not valid JSON: {bad", true},
      {"too much output", "head -c 70000 /dev/zero | tr '\\0' x\n", "{}",
       cut + "\n[output cut: the tool wrote 70000 bytes; only the first 65536 are shown]", false},
      // A tool past its time limit (30 seconds here) is killed and answers
      // "Error: tool t timed out after 30s": the executor's own tests show
      // it with a shorter limit.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Unit("outcome", kelto::testing::PeerTinyModel(),
                           "tools:\n  - name: t\n    description: A tool\n    exec:\n"
                           "      type: script\n      command: [./t.sh]\n");
    WriteTestFile(base::JoinPath(dir, "t.sh"), "#!/bin/sh\n" + c.body);
    ASSERT_EQ(::chmod(base::JoinPath(dir, "t.sh").c_str(), 0755), 0);
    Script(R"({"replies": [{"match": "call the tool", "tool_calls": [{"id": "c1", "name": "t", )"
           R"("arguments": )" +
           c.arguments + R"(}]}, {"text": "done"}]})");
    ASSERT_TRUE(base::RemoveAll(log_));
    auto r = RunKelto({"run", dir, "-p", "call the tool", "--json"}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = base::ParseJSON(r.out);
    ASSERT_TRUE(doc) << r.out;
    ASSERT_EQ((*doc)["steps"].size(), 1u) << r.out;
    const base::Json& step = (*doc)["steps"][0];
    EXPECT_EQ(step["result"], c.result);
    EXPECT_EQ(step.value("is_error", false), c.is_error);
    EXPECT_EQ((*doc)["text"], "done");
    auto bodies = ChatBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["messages"].back()["content"], c.result) << "what the model was sent";
    EXPECT_EQ(bodies[1]["messages"].back()["role"], "tool");
  }
}

TEST_F(RunToolsTest, ConfinedToolReadsItsMountedSecret) {
  // A folder of units: a confined tool may read the folder above its own
  // unit, which must not be the one that holds the secret files.
  std::string dir =
      kelto::testing::WriteUnit(tmp_.Join("units/mounted"), "mounted", "1.0.0",
                                kelto::testing::ChatUnitBody(kelto::testing::PeerTinyModel()) +
                                    "tools:\n  - name: t\n    description: A tool\n    exec:\n"
                                    "      type: script\n      command: [./t.sh]\n"
                                    "secrets:\n  - name: API_TOKEN\n    required: true\n"
                                    "    mount_path: /run/secrets/api-token\n");
  WriteTestFile(base::JoinPath(dir, "t.sh"), "#!/bin/sh\ncat \"$API_TOKEN\"\n");
  ASSERT_EQ(::chmod(base::JoinPath(dir, "t.sh").c_str(), 0755), 0);
  auto set = RunKelto({"secret", "set", "mounted", "API_TOKEN", "s3cr3t"}, env_);
  ASSERT_EQ(set.status, 0) << set.err;
  Script(R"({"replies": [{"match": "call the tool", "tool_calls": [{"id": "c1", "name": "t"}]},)"
         R"( {"text": "done"}]})");
  // Confined, as a run starts its tools unless told otherwise.
  auto r = RunKelto({"run", dir, "-p", "call the tool", "--json"}, env_);
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  ASSERT_EQ((*doc)["steps"].size(), 1u) << r.out;
  EXPECT_EQ((*doc)["steps"][0]["result"], "s3cr3t");
  EXPECT_TRUE(SecretFolders(tmpdir_).empty()) << "a secret file outlived the run";
}

TEST_F(RunToolsTest, TurnLimitKeepsTheSessionAndFails) {
  std::string dir = Unit("looper", kelto::testing::PeerTinyModel(),
                         "tools:\n  - name: t\n    description: A tool\n    exec:\n"
                         "      type: script\n      command: [./t.sh]\n");
  WriteTestFile(base::JoinPath(dir, "t.sh"), "#!/bin/sh\necho again\n");
  ASSERT_EQ(::chmod(base::JoinPath(dir, "t.sh").c_str(), 0755), 0);
  Script(R"({"replies": [{"text": "Calling it.", "tool_calls": [{"id": "c1", "name": "t"}]}]})");
  auto r = RunKelto({"run", dir, "-p", "loop", "--max-turns", "2", "--session", "s"}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Calling it.Calling it.") << "the text of the turns, no footer";
  EXPECT_TRUE(base::Contains(r.err,
                             "kelto: stopped after 2 turns with the model still calling tools "
                             "(t({})) \u2014 raise --max-turns if the task really needs more\n"))
      << r.err;
  std::vector<base::Json> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["exit_code"], 1);
  auto saved = base::ReadFileLimited(base::JoinPath(home_, "sessions", "s.json"), 1 << 20);
  ASSERT_TRUE(saved) << "a failed run still saves its named session";
  auto session = base::ParseJSON(*saved);
  ASSERT_TRUE(session);
  std::vector<std::string> roles;
  for (const auto& m : (*session)["messages"]) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
}

TEST_F(RunToolsTest, ToolUnitRefusals) {
  std::string dir =
      Unit("twotools", kelto::testing::PeerTinyModel(),
           "tools:\n"
           "  - name: a\n    description: A\n    exec: {type: script, command: [x]}\n"
           "  - name: b\n    description: B\n    exec: {type: script, command: [x]}\n");
  auto none = env_;
  none["KELTOVAN_LLAMA_SERVER"] = tmp_.Join("no-server");
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{"--backend", "onnxruntime"},
       env_,
       "unknown backend \"onnxruntime\" for this unit; candidates: llama.cpp/server, ollama"},
      {{},
       none,
       "twotools:1.0.0 declares 2 tool(s) and 0 MCP server(s), which needs a backend that can "
       "carry tool calls: no execution backend available:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", dir, "-p", "hi"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunKelto(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(base::Contains(r.err, "kelto: " + c.error)) << r.err;
  }
}

}  // namespace
}  // namespace kelto::agent
