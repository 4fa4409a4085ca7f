// The run command on chat units, through the real kelto binary with a
// temporary home: the real llama.cpp (one-shot and server) on the tiny test
// model, stand-ins for failures, and the refusals.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "run_cmd_testing.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

using namespace std::chrono_literals;

// "\n\n— N tokens · X tok/s · <backend> on <DEVICE>\n" at the end of the
// output: the text before it, the token count and the speed.
struct Footer {
  bool found = false;
  std::string text;
  int64_t tokens = 0;
  std::string tps;
  std::string backend;
};

Footer ParseFooter(const std::string& out) {
  Footer f;
  size_t at = out.rfind("\n\n\u2014 ");
  if (at == std::string::npos || !out.ends_with("\n")) return f;
  f.text = out.substr(0, at);
  std::string line = out.substr(at + 2, out.size() - at - 3);
  std::vector<std::string> parts = base::Split(line, " \u00b7 ");
  if (parts.size() != 3) return f;
  auto words = [](const std::string& s) { return base::Fields(s); };
  std::vector<std::string> tok = words(parts[0]), tps = words(parts[1]), on = words(parts[2]);
  if (tok.size() != 3 || tok[2] != "tokens" || tps.size() != 2 || tps[1] != "tok/s" ||
      on.size() != 3 || on[1] != "on")
    return f;
  f.tokens = std::stoll(tok[1]);
  f.tps = tps[0];
  f.backend = on[0];
  f.found = on[2] == "CPU";
  return f;
}

TEST_F(RunCmdTest, RealEngineOneShotAndServer) {
  std::string unit = Unit("tiny", kelto::testing::PeerTinyModel());
  std::map<std::string, std::string> env = RealEnv();
  std::vector<std::string> ids;
  for (std::string backend : {"llama.cpp", "llama.cpp/server"}) {
    std::vector<std::string> args = {"run", unit, "-n", "8"};
    if (backend != "llama.cpp") args.insert(args.end(), {"--backend", backend});
    // Random weights may end a reply inside a multi-byte character, which
    // the server refuses as its own error; another prompt then answers.
    CmdResult r;
    for (const char* prompt : {"hi", "hello", "Say hi"}) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-p", prompt});
      r = RunKelto(a, env);
      if (r.status == 0) break;
      EXPECT_TRUE(base::Contains(r.err, "does not match the expected")) << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(base::Contains(r.err, "running tiny:1.0.0 on CPU via " + backend + "\n")) << r.err;
    Footer f = ParseFooter(r.out);
    ASSERT_TRUE(f.found) << r.out;
    EXPECT_EQ(f.backend, backend);
    EXPECT_FALSE(base::TrimSpace(f.text).empty()) << "no streamed text: " << r.out;
    // The engine's own counts: at most the 8 asked for, at a real speed.
    EXPECT_GT(f.tokens, 0);
    EXPECT_LE(f.tokens, 8);
    EXPECT_GT(std::stod(f.tps), 0);

    // The successful run's record (runs in one second share a time stamp).
    base::Json rec;
    for (const auto& j : Records())
      if (j["backend"] == backend && j["exit_code"] == 0) rec = j;
    ASSERT_TRUE(rec.is_object()) << "no record of the " << backend << " run";
    EXPECT_EQ(rec["unit"], "tiny:1.0.0");
    EXPECT_EQ(rec["backend"], backend);
    EXPECT_EQ(rec["device"], "cpu");
    EXPECT_EQ(rec["exit_code"], 0);
    EXPECT_EQ(rec["tokens_out"], f.tokens);
    EXPECT_EQ(fmt::format("{:.1f}", rec["tokens_per_sec"].get<double>()), f.tps);
    EXPECT_FALSE(rec.contains("error"));
    std::string id = rec["id"];
    ids.push_back(id);
    // The log file holds the answer text.
    auto log = RunKelto({"logs", id}, {{"KELTOVAN_HOME", home_}});
    EXPECT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out, base::TrimSpace(f.text));
  }
  auto listed = RunKelto({"logs"}, {{"KELTOVAN_HOME", home_}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const auto& id : ids) EXPECT_TRUE(base::Contains(listed.out, id)) << listed.out;
  EXPECT_TRUE(base::Contains(listed.out, "llama.cpp/server"));
}

TEST_F(RunCmdTest, StandInShowsTheWholeRoad) {
  std::string unit = Unit("echoer", kelto::testing::PeerTinyModel());
  std::string log = tmp_.Join("argv.jsonl");
  auto env = FakeEnv();
  env["KELTO_FAKE_LOG"] = log;
  // No prompt: the model is greeted.
  auto r = RunKelto({"run", unit, "-n", "5"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "echo: Hello!\n\n\u2014 2 tokens \u00b7 100.0 tok/s \u00b7 llama.cpp on CPU\n");
  EXPECT_EQ(r.err, "using existing model at " + kelto::testing::PeerTinyModel() +
                       "\nrunning echoer:1.0.0 on CPU via llama.cpp\n");
  auto calls = base::ReadRegularFile(log, 1 << 20);
  ASSERT_TRUE(calls);
  auto call = base::ParseJSON(base::Split(*calls, "\n")[0]);
  ASSERT_TRUE(call);
  std::vector<std::string> argv = (*call)["argv"];
  auto follows = [&](const std::string& flag, const std::string& value) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it != argv.end() && it + 1 != argv.end() && it[1] == value;
  };
  EXPECT_TRUE(follows("-n", "5"));
  EXPECT_TRUE(follows("-sys", "Be brief."));
  EXPECT_EQ((*call)["prompt"], "Hello!");
}

// The model's streamed answer on a terminal: control sequences other than
// colours and layout shown escaped, kelto's own footer as it is; piped,
// the answer passes unchanged. So does `logs <id>`, which prints it again.
TEST_F(RunCmdTest, AModelsControlSequencesReachATerminalEscaped) {
  std::string unit = Unit("painter", kelto::testing::PeerTinyModel());
  auto env = FakeEnv();
  env["KELTO_FAKE_REPLIES"] =
      R"({"replies": [{"text": "\u001b]0;owned\u0007\u001b[31mred\u001b[0m\tdone\rok"}]})";
  auto shown = kelto::testing::RunKeltoOnTerminal({"run", unit, "-p", "hi"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("\\x1b]0;owned\\a\x1b[31mred\x1b[0m\tdone\\rok\n\n\u2014 "))
      << shown.out;
  EXPECT_TRUE(shown.out.ends_with(" tok/s \u00b7 llama.cpp on CPU\n")) << shown.out;
  auto piped = RunKelto({"run", unit, "-p", "hi"}, env);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("\x1b]0;owned\a\x1b[31mred\x1b[0m\tdone\rok\n")) << piped.out;
  std::vector<base::Json> recs = Records();
  ASSERT_FALSE(recs.empty());
  auto log =
      kelto::testing::RunKeltoOnTerminal({"logs", recs[0]["id"]}, {{"KELTOVAN_HOME", home_}});
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_TRUE(log.out.starts_with("\\x1b]0;owned\\a\x1b[31mred\x1b[0m\tdone\\rok")) << log.out;
}

TEST_F(RunCmdTest, FailedLoopStillSavesTheRecord) {
  std::string unit = Unit("broken", kelto::testing::PeerTinyModel());
  auto env = FakeEnv();
  env["KELTO_FAKE_REPLIES"] = R"({"replies": [{"text": "half an answer", "exit": 3,
                                               "stderr": "ggml: out of memory"}]})";
  auto r = RunKelto({"run", unit, "-p", "hi"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(base::Contains(r.out, "tok/s")) << "no footer after a failure: " << r.out;
  EXPECT_TRUE(base::Contains(r.err, "kelto: llama-cli failed: exit status 3")) << r.err;
  std::vector<base::Json> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["exit_code"], 1);
  EXPECT_TRUE(base::Contains(recs[0]["error"].get<std::string>(), "exit status 3"));
  EXPECT_EQ(recs[0]["backend"], "llama.cpp");
}

TEST_F(RunCmdTest, Refusals) {
  std::string model = kelto::testing::PeerTinyModel();
  std::string plain = Unit("plain", model);
  std::string docs = Unit("docs", model, "capabilities: [documents]\n");
  std::string gone = Unit("gone", tmp_.Join("missing.gguf"));
  std::string big = tmp_.Join("big.txt"), latin = tmp_.Join("latin.txt");
  WriteTestFile(big, std::string((1 << 20) + 1, 'a'));
  WriteTestFile(latin, "caf\xe9\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the last line of standard error, without "kelto: "
  } cases[] = {
      {{"run", docs, "-p", "q"},
       "docs:1.0.0 answers from documents; ask it with: kelto docs ask <collection> "
       "\"<question>\" --app " +
           docs},
      {{"run", plain, "-p", "a", "--prompt-file", big}, "give --prompt or --prompt-file, not both"},
      {{"run", plain, "--prompt-file", big}, big + " is larger than 1048576 bytes"},
      {{"run", plain, "--prompt-file", latin}, latin + " is not UTF-8 text"},
      {{"run", plain, "--prompt-file", tmp_.Join("none.txt")},
       "open " + tmp_.Join("none.txt") + ": no such file or directory"},
      {{"run", plain, "--backend", "nothing"},
       "unknown backend \"nothing\" for this unit; candidates: llama.cpp, ollama, onnxruntime"},
      {{"run", plain, "--backend", "ollama", "--device", "gpu"},
       "Ollama chooses its own device; omit --device to use --backend ollama"},
      {{"run", gone},
       "model not found at " + tmp_.Join("missing.gguf") + ": stat " + tmp_.Join("missing.gguf") +
           ": no such file or directory"},
      {{"run", "no-such-unit:1.0"},
       "unit \"no-such-unit:1.0\" not found locally: no-such-unit:1.0: not found"},
      {{"run", plain, "extra"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto r = RunKelto(c.args, FakeEnv());
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    std::vector<std::string> lines = base::Split(base::TrimRight(r.err, "\n"), "\n");
    EXPECT_EQ(lines.back(), "kelto: " + c.error);
  }
  EXPECT_TRUE(Records().empty()) << "a refused run leaves no record";
}

TEST_F(RunCmdTest, NoModelsIsRefused) {
  std::string dir = tmp_.Join("empty");
  WriteTestFile(base::JoinPath(dir, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: empty\nversion: 1.0.0\n");
  auto r = RunKelto({"run", dir}, FakeEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::Contains(r.err, "at least one model is required for chat units")) << r.err;
}

TEST_F(RunCmdTest, InterruptOnTheRealServerLeavesNothingBehind) {
  // A model file of its own, so that its server is found by its path.
  std::string model = tmp_.Join("sigint-model.gguf");
  auto bytes = base::ReadRegularFile(kelto::testing::PeerTinyModel(), 64 << 20);
  ASSERT_TRUE(bytes);
  WriteTestFile(model, *bytes);
  std::string unit = Unit("guarded", model,
                          "secrets:\n  - name: API_TOKEN\n    required: true\n"
                          "    mount_path: /run/secrets/api-token\n");
  auto env = RealEnv();
  env["KELTO_MASTER_KEY"] = "test master key";
  auto set = RunKelto({"secret", "set", "guarded", "API_TOKEN", "s3cr3t"}, env);
  ASSERT_EQ(set.status, 0) << set.err;

  platform::SpawnOptions opts;
  opts.argv = {kelto::testing::KeltoBin(),
               "run",
               unit,
               "--backend",
               "llama.cpp/server",
               "-p",
               "tell a story",
               "-n",
               "100000"};
  std::vector<std::string> envv;
  std::map<std::string, std::string> vars;
  for (const auto& e : base::Environ()) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) envv.push_back(k + "=" + v);
  opts.env = envv;
  opts.out_file = tmp_.Join("run.out");
  opts.err_file = tmp_.Join("run.err");
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();

  // Wait for the server to be up and the secret file to be written.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline &&
         (ProcessesWith(model).empty() || SecretFolders(tmpdir_).empty()) && child->running() &&
         !child->TryWait()) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(ProcessesWith(model).empty()) << kelto::testing::ReadTestFile(tmp_.Join("run.err"));
  ASSERT_EQ(SecretFolders(tmpdir_).size(), 1u);
  std::this_thread::sleep_for(500ms);  // well into loading or generating

  ASSERT_TRUE(platform::SignalProcess(child->pid(), SIGINT));
  auto status = child->WaitFor(60s);
  ASSERT_TRUE(status) << "kelto did not end after SIGINT";
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(ProcessesWith(model).empty()) << "a llama-server outlived the run";
  EXPECT_TRUE(SecretFolders(tmpdir_).empty()) << "a secret file outlived the run";
  std::string err = kelto::testing::ReadTestFile(tmp_.Join("run.err"));
  // Loading or generating, the run ends with the cancellation as its error:
  // cut while loading, or the engine's answer cut short.
  auto cancelled = [](const std::string& text) {
    return base::Contains(text, "context canceled") || base::Contains(text, "interrupted");
  };
  EXPECT_TRUE(base::Contains(err, "kelto: ")) << err;
  EXPECT_TRUE(cancelled(err)) << err;
  std::vector<base::Json> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["exit_code"], 1);
  EXPECT_TRUE(cancelled(recs[0]["error"].get<std::string>())) << recs[0];
}

}  // namespace
}  // namespace kelto::agent
