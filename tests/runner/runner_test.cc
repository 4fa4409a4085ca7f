// Script units: the interpreter choice, the exact child environment, the
// outcome texts, and the confined form through the real kelto binary's
// sandbox command.

#include "runner/runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::runner {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Builds a script-type manifest named "s" at version 1.0.0. Text in `extra` follows the script
// line, so callers can add top-level keys such as `capabilities`. A parse failure is recorded as a
// non-fatal expectation, and an empty Manifest is returned so the test goes on and fails later at
// its own check.
manifest::Manifest ScriptUnit(const std::string& script, const std::string& extra = "") {
  auto m = manifest::Parse(
      "apiVersion: keltovan-spec/v1\nname: s\nversion: 1.0.0\n"
      "entrypoint:\n  type: script\n  script: " +
      script + "\n" + extra);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : manifest::Manifest();
}

// Writes the file, then sets its mode. The 0644 default leaves it non-executable, so
// InterpreterFor has to pick the interpreter from the extension. The ASSERT inside this void
// helper returns only from the helper, not from the calling test.
void WriteScript(const std::string& path, std::string_view text, mode_t mode = 0644) {
  WriteTestFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Resolves `name` against the PATH at the time of the call; it returns "" and fails an expectation
// when the name is not found. The case tables call it before any PATH override, so they expect the
// real interpreter locations.
std::string Which(const char* name) {
  auto p = platform::LookPath(name);
  EXPECT_TRUE(p) << name;
  return p ? *p : "";
}

// Known extensions map to an interpreter followed by the script path, and the match ignores case,
// as "main.JS" shows. A file with no known extension runs directly as a one-element argv only when
// its execute bit is set.
TEST(InterpreterForTest, ByExtensionOrExecuteBit) {
  TempHome tmp;
  // Neither name has an extension, so only their modes (0755 against 0644) decide between running
  // the file and refusing it.
  std::string exe = tmp.Join("run-me"), plain = tmp.Join("run");
  WriteScript(exe, "#!/bin/sh\n", 0755);
  WriteScript(plain, "echo\n", 0644);
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/u/bin/answer.py", {Which("python3"), "/u/bin/answer.py"}},
      {"/u/main.JS", {Which("node"), "/u/main.JS"}},
      {"/u/main.mjs", {Which("node"), "/u/main.mjs"}},
      {"/u/go.sh", {Which("bash"), "/u/go.sh"}},
      {exe, {exe}},
  };
  for (const auto& c : cases) {
    auto got = InterpreterFor(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // The refusal quotes only the base name "run", not the full temp path.
  auto refused = InterpreterFor(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "don't know how to run \"run\": unknown extension and not executable");
}

// With no interpreter reachable, each message lists the candidates in the order they are tried;
// only the shell message has no "is required" prefix.
TEST(InterpreterForTest, MissingInterpreters) {
  TempHome tmp;
  // PATH names only the temp folder, where none of node, bun, python3, python, bash or sh exists.
  ScopedEnv path("PATH", tmp.path());
  auto js = InterpreterFor("/u/a.js");
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().message(),
            "node is required to run this unit: none of node, bun found in PATH");
  auto py = InterpreterFor("/u/a.py");
  ASSERT_FALSE(py);
  EXPECT_EQ(py.error().message(),
            "python is required to run this unit: none of python3, python found in PATH");
  auto sh = InterpreterFor("/u/a.sh");
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().message(), "none of bash, sh found in PATH");
}

// Keeps the last n lines and drops trailing blank lines and the final newline. For example,
// "a\nb\nc\n\n" with n=2 loses the empty last line, keeps "b" and "c", and joins them as "b\nc".
// When n exceeds the line count, the whole text is kept, and empty input stays empty.
TEST(TrimTailTest, Table) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n\n", 2, "b\nc"},
      {"a\nb", 5, "a\nb"},
      {"", 3, ""},
      {"only\n", 1, "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTail(c.text, c.n), c.want) << c.text;
}

// A .ONNX name is accepted on its extension alone, whatever the case, and its content ("not read")
// is not checked. GGUF is judged by the file's leading bytes: "ok.bin" passes despite its
// extension, while the 3-byte "m.gguf" and the zip-headed "other.gguf" fail despite theirs. A
// directory is refused before any content check, and a missing path fails.
TEST(CheckModelFileTest, Table) {
  TempHome tmp;
  WriteTestFile(tmp.Join("model.ONNX"), "not read");
  WriteTestFile(tmp.Join("m.gguf"), "GGU");
  WriteTestFile(tmp.Join("ok.bin"), "GGUF\x03\x00\x00\x00");
  WriteTestFile(tmp.Join("other.gguf"), "PK\x03\x04 zip");
  ASSERT_TRUE(base::MakeDirs(tmp.Join("dir.gguf"), 0755));
  struct Case {
    std::string name;
    std::string want;  // "" for accepted
  } cases[] = {
      {"model.ONNX", ""},
      {"ok.bin", ""},
      {"m.gguf", "model " + tmp.Join("m.gguf") + " is not a GGUF or ONNX file"},
      {"other.gguf", "model " + tmp.Join("other.gguf") + " is not a GGUF or ONNX file"},
      {"dir.gguf", "model " + tmp.Join("dir.gguf") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto st = CheckModelFile(tmp.Join(c.name));
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(CheckModelFile(tmp.Join("missing.gguf")));
}

// The argv order is the binary, the hidden `__sandbox-exec` subcommand, workdir, home, the network
// and storage flags, one --read per path in the given order, the --fixed paths, PATH, the temp
// root, the environment descriptor, then `--` and the command.
TEST(SandboxCommandTest, ArgumentOrder) {
  // The parent's PATH and TMPDIR are pinned because a policy without its own path or temp_root
  // falls back to them, as `--path=/usr/bin:/bin` and `--temp-root=/var/tmp` show.
  ScopedEnv parent{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/var/tmp"}};
  platform::SandboxPolicy g{.workdir = "/u",
                            .home = "/home/me",
                            .network = true,
                            .read = {"/s/a", "/s/b"},
                            .fixed = {"/u/kelto.yaml"}};
  EXPECT_EQ(SandboxCommand("/bin/kelto", g, {"python3", "/u/x.py"}),
            (std::vector<std::string>{"/bin/kelto",
                                      "__sandbox-exec",
                                      "--workdir",
                                      "/u",
                                      "--home",
                                      "/home/me",
                                      "--network=true",
                                      "--storage=false",
                                      "--read",
                                      "/s/a",
                                      "--read",
                                      "/s/b",
                                      "--fixed",
                                      "/u/kelto.yaml",
                                      "--path=/usr/bin:/bin",
                                      "--temp-root=/var/tmp",
                                      "--env-fd=3",
                                      "--",
                                      "python3",
                                      "/u/x.py"}));
  // The grants' own PATH and temporary folder, where given, come first.
  g.path = "/opt/bin";
  // Only the last five arguments are compared, so this checks just that the policy's own values
  // replace the parent's fallbacks.
  g.temp_root = "/scratch";
  std::vector<std::string> argv = SandboxCommand("/bin/kelto", g, {"python3"});
  EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
            (std::vector<std::string>{"--path=/opt/bin", "--temp-root=/scratch", "--env-fd=3", "--",
                                      "python3"}));
}

// Each test gets a fresh TempHome. The unit folder "unit" inside it is created only when a script
// is first written there.
class ScriptRunTest : public ::testing::Test {
 protected:
  // `no_sandbox` is the inverse of `sandboxed`, so tests run unconfined by default. `self_exe`
  // points at the real kelto binary because a confined run starts it again through its sandbox
  // command.
  ScriptOptions Options(bool sandboxed = false) {
    return {.dir = unit_,
            .model_path = "/models/m.gguf",
            .prompt = "what is up",
            .device = "cpu",
            .max_tokens = 256,
            .no_sandbox = !sandboxed,
            .home = tmp_.path(),
            .self_exe = kelto::testing::KeltoBin()};
  }
  // The script is written under the unit folder with mode 0644 and run under a background context
  // that has no deadline.
  base::Outcome<Result> RunScript(const std::string& script, std::string_view text,
                                  const ScriptOptions& opts, const std::string& extra = "") {
    WriteScript(base::JoinPath(unit_, script), text);
    return runner::Run(*base::Context::Background(), ScriptUnit(script, extra), opts);
  }

  TempHome tmp_;
  // This member must stay declared after `tmp_`, because its initializer reads `tmp_`, and members
  // are initialized in declaration order.
  std::string unit_ = tmp_.Join("unit");
};

// Prints the environment it got as JSON, then its working folder and input.
constexpr char kShowEnv[] =
    "let input = require('fs').readFileSync(0, 'utf8');\n"
    "console.log(JSON.stringify({env: process.env, cwd: process.cwd(), input}));\n";

// Both modes must give the same environment. Of the parent's variables, only PATH and LANG pass
// through, so KELTO_PARENT_ONLY must be missing. The fixed KELTO_* entries, including
// KELTO_SANDBOXED, are added, and then the injected entries.
TEST_F(ScriptRunTest, ChildGetsExactlyTheContractEnvironment) {
  ScopedEnv parent{{"LANG", "C.UTF-8"}, {"KELTO_PARENT_ONLY", "leak"}};
  for (bool sandboxed : {false, true}) {
    ScriptOptions opts = Options(sandboxed);
    opts.env = {"API_KEY=k1", "HOME=/elsewhere"};
    auto got = RunScript("bin/show.js", kShowEnv, opts);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto doc = base::ParseJSON(got->output);
    ASSERT_TRUE(doc) << got->output;
    // Every value in the child's environment is a string, so the JSON object converts straight
    // into a string map.
    std::map<std::string, std::string> env = (*doc)["env"];
    std::map<std::string, std::string> want = {
        {"PATH", base::Getenv("PATH")},
        {"HOME", "/elsewhere"},  // an injected entry wins over a fixed one
        {"KELTO_UNIT", "s:1.0.0"},
        {"KELTO_PROMPT", "what is up"},
        {"KELTO_MODEL_PATH", "/models/m.gguf"},
        {"KELTO_DEVICE", "cpu"},
        {"KELTO_MAX_TOKENS", "256"},
        {"KELTO_SANDBOXED", sandboxed ? "true" : "false"},
        {"LANG", "C.UTF-8"},
        {"API_KEY", "k1"},
    };
    EXPECT_EQ(env, want) << "sandboxed=" << sandboxed;
    // The working folder is the unit folder, not "bin" where the script sits, and the prompt
    // arrives on standard input.
    EXPECT_EQ((*doc)["cwd"], unit_);
    EXPECT_EQ((*doc)["input"], "what is up");
    EXPECT_EQ(got->exit_code, 0);
  }
}

// Standard error and standard output share one stream, so lines keep the order the script wrote
// them, and the sink receives exactly the bytes the result holds.
TEST_F(ScriptRunTest, OutputInTheOrderWritten) {
  base::StringSink seen;
  ScriptOptions opts = Options();
  opts.output = &seen;
  auto got = RunScript("a.sh", "echo warn >&2\necho hi\necho more >&2\n", opts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->output, "warn\nhi\nmore\n");
  EXPECT_EQ(seen.data(), got->output);
}

// All of a long output passes on; the result keeps its end, which the
// failure quotes.
TEST_F(ScriptRunTest, LongOutputPassesOnAndItsEndIsKept) {
  base::StringSink seen;
  ScriptOptions opts = Options();
  opts.output = &seen;
  // The script prints about 1.3 MB and then exits 3, so the run fails even though every line
  // reaches the sink.
  auto got = RunScript("long.sh", "seq 1 200000\nexit 3\n", opts);
  ASSERT_FALSE(got.ok());
  std::string all;
  for (int i = 1; i <= 200000; ++i) all += std::to_string(i) + "\n";
  EXPECT_EQ(seen.data(), all);
  // The Outcome still carries a Result on failure, and its output holds only the last kOutputTail
  // bytes.
  EXPECT_EQ(got->output, all.substr(all.size() - kOutputTail));
  std::string tail;
  // The message quotes the last 20 lines, 199981 through 200000, joined by newlines with no
  // trailing one.
  for (int i = 199981; i <= 200000; ++i) tail += (i > 199981 ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(got.error().message(), "script exited 3: " + tail);
}

// A reader that goes away stops the script, whatever it would still print:
// the failed write is the run's error.
TEST_F(ScriptRunTest, AFailedWriteStopsTheScript) {
  // Every write fails. `yes` never ends by itself, so the run can return only because the first
  // failed write stops it, and that write's error comes back unchanged.
  struct Refusing : base::Sink {
    base::Status Write(std::string_view) override { return base::Fail("write: broken pipe"); }
  } refusing;
  ScriptOptions opts = Options();
  opts.output = &refusing;
  auto got = RunScript("endless.sh", "exec yes\n", opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "write: broken pipe");
}

// Thirty lines of output are quoted as their last twenty, line11 through line30. Output that is
// empty or only whitespace counts as "(no output)" and is replaced by the interpreter and the full
// script path. A death by signal reports -1.
TEST_F(ScriptRunTest, FailuresCarryTheTailOrTheCommand) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "echo line" + std::to_string(i) + "\n";
  std::string tail;
  for (int i = 11; i <= 30; ++i)
    tail += (i > 11 ? "\n" : "") + std::string("line") + std::to_string(i);
  struct Case {
    std::string script;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"long.sh", thirty + "exit 2\n", 2, "script exited 2: " + tail},
      {"quiet.sh", "exit 1\n", 1,
       "script exited 1: (no output) command: " + Which("bash") + " " + unit_ + "/quiet.sh"},
      {"blank.sh", "echo\necho '  '\nexit 4\n", 4,
       "script exited 4: (no output) command: " + Which("bash") + " " + unit_ + "/blank.sh"},
      {"killed.sh", "kill -9 $$\n", -1,
       "script exited -1: (no output) command: " + Which("bash") + " " + unit_ + "/killed.sh"},
  };
  for (const auto& c : cases) {
    base::StringSink seen;
    ScriptOptions opts = Options();
    opts.output = &seen;
    auto got = RunScript(c.script, c.body, opts);
    ASSERT_FALSE(got.ok()) << c.script;
    EXPECT_EQ(got.error().message(), c.error) << c.script;
    EXPECT_EQ(got->exit_code, c.code) << c.script;
    EXPECT_EQ(seen.data(), got->output) << c.script;
  }
}

// The escape check runs before any existence check: "../x.py" really exists beside the unit folder
// and is still refused. A missing script inside the folder reports the stat error.
TEST_F(ScriptRunTest, RefusedBeforeRunning) {
  ASSERT_TRUE(base::MakeDirs(unit_, 0755));
  WriteTestFile(tmp_.Join("x.py"), "print('outside')\n");
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"../x.py", "entrypoint.script \"../x.py\" escapes the unit directory"},
      {"../../etc/passwd", "entrypoint.script \"../../etc/passwd\" escapes the unit directory"},
      {"gone.py",
       "entrypoint script not found: stat " + unit_ + "/gone.py: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = runner::Run(*base::Context::Background(), ScriptUnit(c.script), Options());
    ASSERT_FALSE(got.ok()) << c.script;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The manifest is parsed with a script name and then emptied, which reaches the run-time check
  // for a script-type unit that has no script.
  manifest::Manifest none = ScriptUnit("x.sh");
  none.entrypoint.script.clear();
  auto got = runner::Run(*base::Context::Background(), none, Options());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "unit s:1.0.0 has entrypoint.type=script but no entrypoint.script");
}

// A 300 ms deadline against `sleep 30` needs the child killed, not waited for. The 10-second bound
// leaves room for a slow machine while still ruling out a full wait.
TEST_F(ScriptRunTest, CancelKillsTheScript) {
  auto ctx = base::Context::Background()->WithTimeout(std::chrono::milliseconds(300));
  WriteScript(base::JoinPath(unit_, "slow.sh"), "sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto got = runner::Run(*ctx, ScriptUnit("slow.sh"), Options());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A TCP listener on loopback for the duration of a test.
class Listener {
 public:
  // The zeroed port makes the kernel choose a free loopback port, and getsockname reads it back.
  // Nothing calls accept; a connect can still complete through the listen backlog of 8.
  // SOCK_CLOEXEC keeps this descriptor out of the script's process across exec.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Tries a write inside its folder, a write beside it, a read of a granted
// file and of one beside it, and a TCP connection.
constexpr char kProbe[] =
    "echo x > \"$PWD/data/in.txt\" && echo wrote-in\n"
    "(echo x > \"$PWD/new.txt\") 2>/dev/null && echo added-top || echo kept-top\n"
    "(echo x > \"$OUTSIDE/out.txt\") 2>/dev/null && echo wrote-out || echo denied-out\n"
    "cat \"$GRANTED\" 2>/dev/null || echo denied-granted\n"
    "cat \"$OUTSIDE/other.txt\" 2>/dev/null || echo denied-other\n"
    "(exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && echo connected || echo no-network\n";

// The test fails outright, rather than being skipped, when Landlock is below ABI 4, the first
// level with network rules.
TEST_F(ScriptRunTest, ConfinedToItsFolderAndGrants) {
  platform::LandlockStatus ll = platform::ProbeLandlock();
  ASSERT_GE(ll.abi, 4) << "confinement needs Linux Landlock with network rules: "
                       << platform::LandlockSummary(ll);
  Listener listener;
  std::string outside = tmp_.Join("outside");
  WriteTestFile(base::JoinPath(outside, "secret.txt"), "mounted-secret\n");
  WriteTestFile(base::JoinPath(outside, "other.txt"), "other\n");
  struct Case {
    bool sandboxed;
    std::string capabilities;
    std::string want;
  } cases[] = {
      {true, "", "wrote-in\nkept-top\ndenied-out\nmounted-secret\ndenied-other\nno-network\n"},
      {true, "capabilities: [network]\n",
       "wrote-in\nkept-top\ndenied-out\nmounted-secret\ndenied-other\nconnected\n"},
      {false, "", "wrote-in\nadded-top\nwrote-out\nmounted-secret\nother\nconnected\n"},
  };
  // The unit writes in its folders; its folder's own entries, which hold
  // its manifest and script, stay as they are when it runs confined.
  WriteTestFile(base::JoinPath(unit_, "data", ".keep"), "");
  // Confined runs may write in data/ but may not add entries at the unit folder's top level or
  // beside it. They can read only the file listed in `files`, and they connect only when the
  // manifest grants `network`. Unconfined, every probe succeeds.
  for (const auto& c : cases) {
    ScriptOptions opts = Options(c.sandboxed);
    std::string granted = base::JoinPath(outside, "secret.txt");
    // The probe learns the outside folder, the granted file and the listener port only through
    // these injected variables.
    opts.env = {"OUTSIDE=" + outside, "GRANTED=" + granted,
                "PORT=" + std::to_string(listener.port())};
    // This grants read access to the one file; its sibling other.txt stays unreadable when
    // confined.
    opts.files = {granted};
    auto got = RunScript("probe.sh", kProbe, opts, c.capabilities);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->output, c.want) << "sandboxed=" << c.sandboxed << " " << c.capabilities;
    (void)base::RemoveAll(base::JoinPath(outside, "out.txt"));
    (void)base::RemoveAll(base::JoinPath(unit_, "new.txt"));
  }
}

// Both interpreters must start and read the prompt from standard input under confinement; each run
// is granted the network capability.
TEST_F(ScriptRunTest, ConfinedPythonAndNodeStart) {
  for (const char* script : {"hi.py", "hi.js"}) {
    std::string body = std::string(script).ends_with(".py")
                           ? "import sys\nprint('hi from', sys.stdin.read())\n"
                           : "console.log('hi from', require('fs').readFileSync(0, 'utf8'))\n";
    auto got = RunScript(script, body, Options(/*sandboxed=*/true), "capabilities: [network]\n");
    ASSERT_TRUE(got.ok()) << script << ": " << got.error().message() << "\n" << got->output;
    EXPECT_EQ(got->output, "hi from what is up\n") << script;
  }
}

}  // namespace
}  // namespace kelto::runner
