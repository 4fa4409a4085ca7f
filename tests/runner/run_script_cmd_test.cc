// The run command on script units and the hidden __sandbox-exec command,
// through the real kelto binary with a temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::runner {
namespace {

using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

class ScriptCmdTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return {{"KELTOVAN_HOME", home_}}; }

  // A script unit whose entrypoint is `script` with `body`.
  std::string Unit(const std::string& script, const std::string& body,
                   const std::string& extra = "") {
    WriteTestFile(base::JoinPath(unit_, script), body);
    return kelto::testing::WriteUnit(
        unit_, "echo", "2.0.0", "entrypoint:\n  type: script\n  script: " + script + "\n" + extra);
  }

  TempHome tmp_;
  std::string home_ = tmp_.Join("home");
  std::string unit_ = tmp_.Join("unit");
};

TEST_F(ScriptCmdTest, TheReadmeExampleAnswers) {
  std::string example = std::string(KELTO_SOURCE_DIR) + "/examples/hello-script";
  auto r = RunKelto({"run", example, "-p", "hi"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Hello from hello-script:0.1.0! You said: hi\n(running confined to " + example + ")\n");
  EXPECT_EQ(r.err, "");
}

// A unit's output on a terminal passes with its colours and its layout;
// every other control sequence is shown escaped, whether it came whole or
// split between two writes. Piped, it passes unchanged. So does an error
// that ends the run with the output's last lines, on the error stream.
TEST_F(ScriptCmdTest, ControlSequencesReachATerminalEscaped) {
  struct Case {
    std::string printed;  // printf's format: its escapes are the script's bytes
    std::string shown;
  } cases[] = {
      {"\\033[1;32mok\\033[0m\\tdone\\n", "\x1b[1;32mok\x1b[0m\tdone\n"},
      {"\\033]0;owned\\007\\n", "\\x1b]0;owned\\a\n"},
      {"\\033]52;c;aGk=\\033\\\\\\n", "\\x1b]52;c;aGk=\\x1b\\\n"},
      {"\\033[2J\\033[H\\n", "\\x1b[2J\\x1b[H\n"},
      {"failed\\rverified\\n", "failed\\rverified\n"},
      {"a\\r\\nb\\bc\\n", "a\r\nb\\bc\n"},
      {"\\302\\2332J\\n", "\\u009b2J\n"},
      // Split between two writes.
      {"\\033[3' ; sleep 0.2 ; printf '1mred\\033[2' ; sleep 0.2 ; printf 'J\\n",
       "\x1b[31mred\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    std::string dir = Unit("run.sh", "printf '" + c.printed + "'\n");
    auto shown = kelto::testing::RunKeltoOnTerminal({"run", dir}, Env());
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, c.shown) << c.printed;
    auto piped = RunKelto({"run", dir}, Env());
    EXPECT_EQ(piped.status, 0) << piped.err;
    auto raw = kelto::testing::RunProgram({"sh", "-c", "printf '" + c.printed + "'"});
    EXPECT_EQ(piped.out, raw.out) << c.printed;
  }
  std::string failing = Unit("run.sh", "printf '\\033]0;owned\\007\\n'\nexit 2\n");
  auto failed = kelto::testing::RunKeltoOnTerminal({"run", failing}, Env());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "\\x1b]0;owned\\a\n");
  // Standard error here is a pipe: the error line stands as it is; on a
  // terminal it is shown escaped.
  EXPECT_EQ(failed.err, "kelto: script exited 2: \x1b]0;owned\a\n");
  auto both = kelto::testing::RunKeltoOnTerminal({"run", failing}, Env(), {}, "",
                                                 kelto::testing::Terminal::kBoth);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "\\x1b]0;owned\\a\nkelto: script exited 2: \\x1b]0;owned\\a\n");
}

TEST_F(ScriptCmdTest, OutputAndExitStatus) {
  struct Case {
    std::string body;
    std::vector<std::string> flags;
    std::string out;
    int status;
    std::string err;
  } cases[] = {
      // The prompt arrives exactly: no "Hello!" for a script.
      {"printf '[%s]' \"$(cat)\"\n", {}, "[]", 0, ""},
      {"printf '[%s|%s]' \"$(cat)\" \"$KELTO_MAX_TOKENS\"\n",
       {"-p", "two words", "-n", "7"},
       "[two words|7]",
       0,
       ""},
      // A failed script prints its output, then fails with status 1.
      {"echo partial\necho oops >&2\nexit 3\n",
       {"-p", "x"},
       "partial\noops\n",
       1,
       "kelto: script exited 3: partial\noops\n"},
      {"exit 9\n", {}, "", 1, ""},
      // Flags of model runs change nothing here: no JSON document, no
      // session, no turn limit; the output stands as the script wrote it.
      {"printf '[%s]' \"$(cat)\"\n",
       {"-p", "a <b> & c", "--json", "--session", "s", "--trim", "1", "--max-turns", "2"},
       "[a <b> & c]",
       0,
       ""},
  };
  for (const auto& c : cases) {
    Unit("main.sh", c.body);
    std::vector<std::string> args = {"run", unit_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunKelto(args, Env());
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.body;
    }
  }
  Unit("main.sh", "exit 9\n");
  auto r = RunKelto({"run", unit_}, Env());
  EXPECT_TRUE(r.err.starts_with("kelto: script exited 9: (no output) command: ")) << r.err;
}

TEST_F(ScriptCmdTest, PromptFileKeepsItsBytes) {
  Unit("main.sh", "cat\n");
  std::string prompt = tmp_.Join("prompt.txt");
  std::string text = "line one\r\nline two\r\n";
  WriteTestFile(prompt, text);
  auto r = RunKelto({"run", unit_, "--prompt-file", prompt, "-p", ""}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);
  // KELTO_PROMPT cannot hold a prompt past the system's limit for one
  // environment entry; the script is then not started, with a clear error.
  std::string big = tmp_.Join("big.txt");
  WriteTestFile(big, std::string(1 << 20, 'x'));
  r = RunKelto({"run", unit_, "--prompt-file", big}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(base::Contains(r.err,
                             "environment variable KELTO_PROMPT holds 1048576 bytes, more "
                             "than the 131058 one entry may hold"))
      << r.err;
}

TEST_F(ScriptCmdTest, AttachedInputFollowsThePrompt) {
  Unit("main.sh", "cat\n");
  auto r = RunKelto({"run", unit_, "-p", "count them", "--input", "-"}, Env(),
                    "one line here\ntwo lines here\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "<input name=\"stdin\" total_lines=\"2\">\n1: one line here\n2: two lines "
            "here\n</input>\n\ncount them");
  // No line check for a script's answer, even when it cites the input.
  EXPECT_EQ(r.err, "attached stdin: 2 line(s)\n");
  EXPECT_FALSE(base::IsDir(base::JoinPath(home_, "sessions")));
}

TEST_F(ScriptCmdTest, ConfinedUnlessNoSandbox) {
  std::string outside = tmp_.Join("outside.txt");
  Unit("main.sh",
       "(echo x > \"$TARGET\") 2>/dev/null && echo wrote || echo denied\n"
       "echo \"sandboxed=$KELTO_SANDBOXED\"\n",
       "config:\n  - name: TARGET\n    default: " + outside + "\n");
  auto r = RunKelto({"run", unit_}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "denied\nsandboxed=true\n");
  EXPECT_FALSE(base::Exists(outside));
  r = RunKelto({"run", unit_, "--no-sandbox"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote\nsandboxed=false\n");
  EXPECT_TRUE(base::Exists(outside));
}

TEST_F(ScriptCmdTest, SecretsReachTheScriptAndTheirFilesGo) {
  std::map<std::string, std::string> env = Env();
  env["KELTO_MASTER_KEY"] = "test master key";
  env["TMPDIR"] = tmp_.Join("tmp");
  ASSERT_TRUE(base::MakeDirs(env["TMPDIR"], 0700));
  Unit("main.sh", "echo \"token=$API_TOKEN\"\ncat \"$CERT\"\n",
       "secrets:\n  - name: API_TOKEN\n    required: true\n"
       "  - name: CERT\n    mount_path: /etc/unit/cert.pem\n"
       "  - name: OPTIONAL_ONE\n");
  ASSERT_EQ(RunKelto({"secret", "set", "echo", "API_TOKEN", "tok-1"}, env).status, 0);
  ASSERT_EQ(RunKelto({"secret", "set", "echo", "CERT", "pem-bytes"}, env).status, 0);
  auto r = RunKelto({"run", unit_, "--no-sandbox"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("token=tok-1\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "pem-bytes")) << r.out;
  EXPECT_EQ(r.err,
            "warning: --no-sandbox: the unit's code runs unconfined, with all of your access to "
            "files and the network\noptional secret(s) not stored, continuing without: "
            "OPTIONAL_ONE\n");
  auto left = base::ReadDirNames(env["TMPDIR"]);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << base::Join(*left, ", ");
  // Confined, the mounted file is readable too.
  r = RunKelto({"run", unit_}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.out, "pem-bytes")) << r.out;
}

// A secret's value reaches the script whole, or the run is refused with a
// message: a NUL byte or 10 MB cannot be an environment variable, and a
// mounted file carries anything.
TEST_F(ScriptCmdTest, SecretValuesArriveWholeOrAreRefused) {
  std::map<std::string, std::string> env = Env();
  env["KELTO_MASTER_KEY"] = "test master key";
  env["TMPDIR"] = tmp_.Join("tmp");
  ASSERT_TRUE(base::MakeDirs(env["TMPDIR"], 0700));
  const std::string nul("AB\0CD", 5);
  const std::string refusal_nul =
      "kelto: secret V holds a NUL byte, which an environment variable cannot carry; give it "
      "a mount_path to have it as a file\n";
  const std::string refusal_big =
      "kelto: secret V holds 10485760 bytes, more than an environment variable can carry "
      "(131071 with its name); give it a mount_path to have it as a file\n";
  struct Case {
    const char* name;
    std::string value;
    std::string refused_in_env;  // "" when the environment carries it
  } cases[] = {
      {"NUL", nul, refusal_nul},
      {"newlines", "line one\nline two\n\n", ""},
      {"10 MB", std::string(10 << 20, 's'), refusal_big},
  };
  // The script prints the SHA-256 of what it was given.
  const std::string in_env = "secrets:\n  - name: V\n    required: true\n";
  const std::string mounted =
      "secrets:\n  - name: V\n    required: true\n    mount_path: /etc/unit/v\n";
  for (const Case& c : cases) {
    WriteTestFile(tmp_.Join("value"), c.value);
    ASSERT_EQ(RunKelto({"secret", "set", "echo", "V", "--file", tmp_.Join("value")}, env).status, 0)
        << c.name;
    const std::string sha(crypto::DigestOf(c.value)->hex());
    for (bool as_file : {false, true}) {
      Unit("main.sh",
           as_file ? "sha256sum < \"$V\" | cut -c1-64\n"
                   : "printf '%s' \"$V\" | sha256sum | cut -c1-64\n",
           as_file ? mounted : in_env);
      auto r = RunKelto({"run", unit_}, env);
      std::string where = std::string(c.name) + (as_file ? " in a file" : " in the environment");
      if (!as_file && !c.refused_in_env.empty()) {
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.err, c.refused_in_env) << where;
        continue;
      }
      EXPECT_EQ(r.status, 0) << where << ": " << r.err;
      EXPECT_EQ(r.out, sha + "\n") << where;
    }
  }
}

// The script's output reaches standard output as it is written, and what an
// interrupted script printed stays there.
TEST_F(ScriptCmdTest, OutputStreamsAndOutlivesAnInterrupt) {
  Unit("main.sh", "echo first\nexec sleep 60\n");
  std::string out = tmp_.Join("out"), err = tmp_.Join("err");
  auto run = kelto::testing::StartKelto({"run", unit_}, Env(), out, err);
  ASSERT_TRUE(run) << run.error().message();
  std::string seen;
  for (int i = 0; i < 1000 && seen.empty(); ++i) {
    seen = base::ReadFileLimited(out, 1 << 20).value_or("");
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "first\n") << "the script's first line did not arrive while it ran";
  ASSERT_TRUE(platform::SignalProcess(run->pid(), SIGINT));
  auto status = run->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(kelto::testing::ReadTestFile(out), "first\n");
  EXPECT_EQ(kelto::testing::ReadTestFile(err), "kelto: context canceled\n");
}

// A run killed outright cannot remove its secret files; while it lives they
// are its user's alone, and the next run removes them before its own.
TEST_F(ScriptCmdTest, SecretsOfAKilledRunGoWithTheNextRun) {
  std::map<std::string, std::string> env = Env();
  env["KELTO_MASTER_KEY"] = "test master key";
  env["TMPDIR"] = tmp_.Join("tmp");
  ASSERT_TRUE(base::MakeDirs(env["TMPDIR"], 0700));
  Unit("main.sh", "cat \"$CERT\" >/dev/null\nexec sleep 60\n",
       "secrets:\n  - name: CERT\n    mount_path: /etc/unit/cert.pem\n");
  ASSERT_EQ(RunKelto({"secret", "set", "echo", "CERT", "pem-bytes"}, env).status, 0);
  auto run = kelto::testing::StartKelto({"run", unit_}, env, tmp_.Join("out"), tmp_.Join("err"));
  ASSERT_TRUE(run) << run.error().message();

  // The run's secret folder, once its file is written.
  std::string folder;
  for (int i = 0; i < 1000 && folder.empty(); ++i) {
    for (const auto& name :
         base::ReadDirNames(env["TMPDIR"]).value_or(std::vector<std::string>{})) {
      std::string path = base::JoinPath(env["TMPDIR"], name);
      if (name.starts_with("kelto-secrets-") && base::Exists(path + "/cert.pem")) folder = path;
    }
    if (folder.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(folder.empty()) << "no secret folder appeared";
  EXPECT_TRUE(
      base::BasePath(folder).starts_with("kelto-secrets-" + std::to_string(run->pid()) + "."))
      << folder;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder + "/cert.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(platform::SignalProcess(run->pid(), SIGKILL));
  ASSERT_TRUE(run->Wait());
  EXPECT_TRUE(base::Exists(folder));

  Unit("main.sh", "cat \"$CERT\"\n",
       "secrets:\n  - name: CERT\n    mount_path: /etc/unit/cert.pem\n");
  auto r = RunKelto({"run", unit_}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pem-bytes");
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_EQ(base::ReadDirNames(env["TMPDIR"]).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

TEST_F(ScriptCmdTest, ScriptUnitRefusals) {
  struct Case {
    std::string script;
    mode_t mode;
    std::string err;
  } cases[] = {
      {"run", 0644, "kelto: don't know how to run \"run\": unknown extension and not executable\n"},
  };
  for (const auto& c : cases) {
    Unit(c.script, "echo\n");
    ASSERT_EQ(::chmod(base::JoinPath(unit_, c.script).c_str(), c.mode), 0);
    auto r = RunKelto({"run", unit_}, Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  WriteTestFile(base::JoinPath(unit_, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: echo\nversion: 2.0.0\n"
                "entrypoint:\n  type: script\n  script: ../x.sh\n");
  auto r = RunKelto({"run", unit_}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: entrypoint.script \"../x.sh\" escapes the unit directory\n");
}

TEST(SandboxExecCmdTest, PassesTheCommandThrough) {
  TempHome tmp;
  std::string work = tmp.Join("work");
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  // The exit status, the working folder, the environment and standard
  // input pass straight to the command.
  auto r = RunKelto(
      {"__sandbox-exec", "--workdir", work, "--", "sh", "-c", "cat; echo \"$(pwd) $ONLY\"; exit 5"},
      {{"ONLY", "this"}}, "in\n", work);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, "in\n" + work + " this\n");

  r = RunKelto({"__sandbox-exec", "--workdir", work}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: no command to execute\n");

  r = RunKelto({"__sandbox-exec", "--workdir", work, "--", "no-such-program-kelto"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: exec: \"no-such-program-kelto\": executable file not found in $PATH\n");

  // The working folder granted for reading only: it is read, not changed.
  WriteTestFile(work + "/in.txt", "kept\n");
  r = RunKelto({"__sandbox-exec", "--workdir", work, "--workdir-read-only", "--", "sh", "-c",
                "cat in.txt; touch new.txt"},
               {}, "", work);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "kept\n");
  EXPECT_TRUE(base::Contains(r.err, "Permission denied")) << r.err;
  EXPECT_FALSE(base::Exists(work + "/new.txt"));

  // Hidden from help, and so is that flag.
  auto help = RunKelto({"--help"}, {});
  EXPECT_FALSE(base::Contains(help.out, "__sandbox-exec"));
  EXPECT_TRUE(base::Contains(help.out, "  run "));
  help = RunKelto({"__sandbox-exec", "--help"}, {});
  EXPECT_TRUE(base::Contains(help.out, "--workdir")) << help.out;
  EXPECT_FALSE(base::Contains(help.out, "workdir-read-only")) << help.out;
}

}  // namespace
}  // namespace kelto::runner
