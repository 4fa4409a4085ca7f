// What `run`, `eval`, `docs ask` and `serve` print, byte for byte: each
// scenario's command line, standard output, standard error and exit status,
// on the llama.cpp stand-ins, against golden/<family>.txt beside this file.
// Only what differs from one machine or one moment to the next is masked:
// the test's folder, times and run stamps, random folder suffixes,
// collection and document IDs, the host, the server's port and token.
// KELTO_UPDATE_GOLDEN=1 rewrites the files.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::RunKelto;
using kelto::testing::WriteTestFile;

// Two cases; with kHalfRight, greets passes and capital does not.
constexpr char kSuite[] = R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: basics
cases:
  - name: greets
    prompt: Say hello.
    expect: {contains: [hello]}
  - name: capital
    prompt: Capital of France?
    expect: {contains: [Paris]}
)";

// "greets" passes, "capital" does not.
constexpr char kHalfRight[] =
    R"({"replies":[{"match":"hello","text":"hello there"},{"text":"London"}]})";

// A grounded answer quoting the guide's lockout line.
constexpr char kGroundedReply[] =
    R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 4471.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 4471.\"}]}],\"limitations\":[]}"}]})";

// Two headed sections; kGroundedReply quotes the lockout line word for word, so its quote is found
// in the passages.
constexpr char kGuide[] =
    "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n\n"
    "# Reset\n\nHold the reset button for ten seconds.\n";

// Replaces every match of `pattern` with `with`.
std::string Sub(const std::string& text, const char* pattern, const char* with) {
  // The regex is rebuilt on each call; in `with`, $1 stands for the pattern's first group.
  return std::regex_replace(text, std::regex(pattern), with);
}

// The indented JSON object under "host" (a hardware report) as one masked
// value, its trailing comma kept.
std::string MaskHostObjects(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    // Each pass masks one "host" object and continues after its closing brace.
    size_t at = text.find("\"host\": {", pos);
    if (at == std::string::npos) break;
    // When no newline comes before the key, rfind returns npos, and npos + 1 wraps to 0, so the
    // line starts at the beginning of the text.
    size_t line_start = text.rfind('\n', at) + 1;
    // The indent is taken as everything before the key on its line.
    std::string indent = text.substr(line_start, at - line_start);
    // The object ends at the first closing brace on a line of the same indent; with a four-space
    // indent, the search is for a newline, four spaces and "}".
    size_t end = text.find("\n" + indent + "}", at);
    // An object with no closing brace ends the masking, and the rest is copied unchanged.
    if (end == std::string::npos) break;
    out += text.substr(pos, at - pos) + "\"host\": <host>";
    // This skips the newline, the indent and the brace, so a trailing comma after the object stays
    // in the text.
    pos = end + 1 + indent.size() + 1;
  }
  return out + text.substr(pos);
}

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed-length path outside TMPDIR: masked, it keeps every column
    // that a path's width sets.
    char tmpl[] = "/tmp/kelto-golden-XXXXXX";
    // mkdtemp fills the six X's, so the path always has the same length.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // What a run resolves against the working folder names it.
    masks_.emplace_back(std::filesystem::current_path().string(), "<CWD>");
    ASSERT_TRUE(base::MakeDirs(Path("tmp"), 0700));
    ASSERT_TRUE(base::MakeDirs(Path("home"), 0700));
    const std::string fakes = kelto::testing::FakesDir();
    // Every variable the outputs depend on is set here; the key and fake-reply variables are
    // empty, and llama-server points nowhere, so runs use the fake llama-cli unless a step
    // overrides it.
    env_ = {{"KELTOVAN_HOME", Path("home")},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", "/nonexistent/llama-server"},
            {"KELTOVAN_ADDR", "127.0.0.1:9"},
            {"KELTOVAN_MODEL_DIRS", ""},
            {"KELTO_DEVICE_ID", ""},
            {"KELTO_MASTER_KEY", ""},
            {"KELTO_STATE_KEY", ""},
            {"KELTO_FAKE_REPLIES", ""},
            {"KELTO_FAKE_LOG", ""},
            {"KELTO_FAKE_LOAD_MS", "0"},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", Path("tmp")},
            {"LLAMA_ARG_THREADS", "1"}};
  }
  void TearDown() override {
    if (serve_.running()) serve_.Kill();
    // root_ lies outside any TempHome, so it is removed by hand.
    if (!root_.empty()) (void)base::RemoveAll(root_);
  }

  std::string Path(std::string_view rel) const { return base::JoinPath(root_, std::string(rel)); }

  // A unit folder under units/ with a small local model file; `body` follows
  // the name and version.
  std::string Unit(const std::string& name, const std::string& body) {
    std::string dir = Path("units/" + name);
    kelto::testing::WriteUnit(dir, name, "1.0.0", body);
    return dir;
  }
  // One four-byte "GGUF" file is created on first use and shared by every unit.
  std::string Model() {
    std::string path = Path("models/model.gguf");
    if (!base::Exists(path)) WriteTestFile(path, "GGUF");
    return path;
  }
  std::string ChatBody(const std::string& extra = "") {
    return kelto::testing::ChatUnitBody(Model()) + extra;
  }
  // A documents unit whose suite lists the guide it answers from.
  std::string ManualsUnit() {
    const std::string dir = Unit("manuals", "capabilities: [documents]\n" + ChatBody());
    WriteTestFile(base::JoinPath(dir, "evals/guide.md"), kGuide);
    // The suite names guide.md relative to evals/, where it is written beside the suite.
    WriteTestFile(base::JoinPath(dir, "evals/suite.yaml"),
                  "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: lockout\n"
                  "documents: [guide.md]\ncases:\n  - name: code\n"
                  "    prompt: What is the lockout code?\n    expect: {contains: ['4471']}\n");
    return dir;
  }
  // A documents unit with nothing to answer from: its suite lists no
  // documents and it ships none.
  std::string EmptyDocumentsUnit() {
    const std::string dir = Unit("empty-docs", "capabilities: [documents]\n" + ChatBody());
    WriteTestFile(base::JoinPath(dir, "evals/suite.yaml"), kSuite);
    return dir;
  }

  std::string Mask(std::string text) const {
    // root_ goes first: its name also matches the kelto-...-XXXXXX pattern below, which would
    // otherwise rewrite it before <T> could replace the whole path.
    text = base::ReplaceAll(text, root_, "<T>");
    for (const auto& [from, to] : masks_) text = base::ReplaceAll(text, from, to);
    // RFC 3339 times, with an optional fraction and either Z or an offset.
    text = Sub(text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))", "<TIME>");
    // Run and report IDs: a stamp, a name and a suffix that depends on how
    // many runs shared the second.
    text = Sub(text, R"(\d{8}T\d{6}Z-[A-Za-z0-9._-]+)", "<ID>");
    // Full sha256 digests keep their prefix.
    text = Sub(text, R"(sha256:[0-9a-f]{64})", "sha256:<DIGEST>");
    // Short digests, and sizes of what holds the test's folder name.
    text = Sub(text, R"(source layer [0-9a-f]{12} \(\d+ B\))", "source layer <DIGEST> (<N> B)");
    // Any 12-hex-digit short digest in parentheses.
    text = Sub(text, R"(\([0-9a-f]{12}\))", "(<DIGEST>)");
    text = Sub(text, R"(\(\d+ B on disk\))", "(<N> B on disk)");
    // Random suffixes of kelto- folders keep their prefix through $1.
    text = Sub(text, R"((kelto-[a-z-]+-)[A-Za-z0-9]{6}\b)", "$1XXXXXX");
    text = Sub(text, R"(doc_[0-9a-f]+)", "doc_xxxx");
    // Both the server's port and any other loopback port.
    text = Sub(text, R"(127\.0\.0\.1:\d+)", "127.0.0.1:<PORT>");
    text = Sub(text, R"(token=[0-9a-f]{64})", "token=<TOKEN>");
    text = Sub(text, R"("took": \d+)", "\"took\": <TOOK>");
    text = Sub(text, R"(Host:     [^\n]*)", "Host:     <HOST>");
    // How long a pipe's stage took.
    text = Sub(text, R"((tok/s \xC2\xB7 )[0-9.]+(ns|µs|ms|s)\n)", "$1<TOOK>\n");
    text = Sub(text, R"((pipeline finished in )[0-9.]+(ns|µs|ms|s)\n)", "$1<TOOK>\n");
    // The host's free memory, in install plans.
    text = Sub(text, R"(\d+ MB available)", "<N> MB available");
    text = Sub(text, R"("memory_available_mb": \d+)", "\"memory_available_mb\": <N>");
    // Free memory in install plans, as text and in JSON.
    text = Sub(text, R"(\(\d+(\.\d+)? [KMGT]?B available;)", "(<SIZE> available;");
    text = Sub(text, R"("host": "[^"]*")", "\"host\": \"<HOST>\"");
    // Host objects are masked last, so their inner values have already been masked, and the whole
    // object collapses to one value whatever its size.
    return MaskHostObjects(text);
  }

  // Runs kelto with `args` in the test's folder and adds what it did to the
  // transcript.
  CmdResult Step(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {},
                 std::string_view input = {}) {
    // `extra` overrides env_ for this step only; `input` is given on stdin.
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    CmdResult r = RunKelto(args, env, input, root_);
    Record(args, r);
    return r;
  }
  void Record(const std::vector<std::string>& args, const CmdResult& r) {
    std::string line = "$ kelto";
    for (const std::string& a : args)
      line += " " + (a.empty() || base::Contains(a, " ") ? base::Quote(a) : a);
    transcript_ += Mask(line) + "\n";
    auto stream = [&](std::string_view name, const std::string& text) {
      // An empty stream adds no section at all.
      if (text.empty()) return;
      transcript_ += "--- " + std::string(name) + "\n" + Mask(text);
      // A missing final newline is marked, so it shows in the golden file.
      if (!text.ends_with("\n")) transcript_ += "\n\\ no line feed at the end\n";
    };
    stream("stdout", r.out);
    stream("stderr", r.err);
    // The status closes each entry, followed by a blank line.
    transcript_ += "--- status " + std::to_string(r.status) + "\n\n";
  }
  void Note(std::string_view text) { transcript_ += "# " + std::string(text) + "\n"; }
  // The run records of the home, oldest first, each with its log.
  void NoteRuns() {
    // Listed with env_ alone, so no step's extra variables apply.
    CmdResult listed = RunKelto({"logs", "--json"}, env_);
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto records = base::ParseJSON(listed.out);
    ASSERT_TRUE(records && records->is_array()) << listed.out;
    std::vector<base::Json> sorted(records->begin(), records->end());
    // RFC 3339 times with their fractions padded to nine digits sort as text.
    auto key = [](const base::Json& r) {
      // A time ending ":05.5Z" becomes ":05.500000000", and ":05Z" becomes ":05.000000000".
      std::string t = r["started"].get<std::string>();
      if (t.ends_with("Z")) t.pop_back();
      size_t dot = t.find('.');
      // Without a fraction, a dot is added so the padding gives nine zeros.
      if (dot == std::string::npos) t += ".";
      // The number of digits after the dot is padded up to nine.
      return t + std::string(9 - (t.size() - t.find('.') - 1), '0');
    };
    std::sort(sorted.begin(), sorted.end(),
              [&](const base::Json& a, const base::Json& b) { return key(a) < key(b); });
    Note("run records, oldest first, each with its log");
    for (const base::Json& r : sorted) {
      // Each record is pretty-printed and masked, followed by the output of `logs <id>`.
      transcript_ += Mask(r.dump(2)) + "\n";
      CmdResult log = RunKelto({"logs", r["id"].get<std::string>()}, env_);
      transcript_ += "--- log\n" + Mask(log.out) + "\n";
    }
    transcript_ += "\n";
  }
  // The names of the kelto- folders and files left in the temporary folder.
  void NoteTemporaryFolders() {
    std::vector<std::string> left =
        base::ReadDirNamesIfAny(Path("tmp")).value_or(std::vector<std::string>{});
    // Only names starting with "kelto-" are kept.
    std::erase_if(left, [](const std::string& n) { return !n.starts_with("kelto-"); });
    // Sorting keeps the note independent of directory listing order.
    std::sort(left.begin(), left.end());
    Note("left in the temporary folder:" +
         Mask(left.empty() ? " nothing" : " " + base::Join(left, " ")));
  }

  void ExpectGolden(const std::string& name) {
    // KELTO_TEST_DATA is a compile-time definition naming the folder of golden files.
    std::string path = std::string(KELTO_TEST_DATA) + "/golden/" + name;
    // With KELTO_UPDATE_GOLDEN=1 the file is rewritten first, so the comparison that follows
    // passes.
    if (base::Getenv("KELTO_UPDATE_GOLDEN") == "1") WriteTestFile(path, transcript_);
    EXPECT_EQ(transcript_, kelto::testing::ReadTestFile(path)) << name;
  }

  std::string root_;
  // Further values that differ from one run of the test to the next, and
  // what stands for them.
  std::vector<std::pair<std::string, std::string>> masks_;
  std::map<std::string, std::string> env_;
  std::string transcript_;
  // Set by the Serve test; TearDown kills it if it is still running.
  platform::Child serve_;
};

TEST_F(GoldenTest, Run) {
  const std::string hello = Unit("hello", ChatBody());
  // The last step of this group gives both -p and --prompt-file, recording how the binary treats
  // the pair.
  Step({"run", hello, "-p", "hi"});
  Step({"run", hello, "-p", "hi", "--json"});
  Step({"run", hello, "-n", "3"});
  WriteTestFile(Path("prompt.txt"), "from a file\n");
  Step({"run", hello, "--prompt-file", Path("prompt.txt")});
  Step({"run", hello, "-p", "x", "--prompt-file", Path("prompt.txt")});

  // These steps use the fake llama-server from FakesDir instead of the nonexistent one in env_.
  const std::map<std::string, std::string> server_env = {
      {"KELTOVAN_LLAMA_SERVER", base::JoinPath(kelto::testing::FakesDir(), "llama-server")}};

  Note("an attached input, its lines cited by the answer");
  WriteTestFile(Path("notes.txt"), "alpha\nbeta\ngamma\n");
  const std::map<std::string, std::string> cites = {
      {"KELTO_FAKE_REPLIES",
       R"({"replies":[{"text":"Line 2 says beta (line 2); line 9 is missing (line 9)."}]})"}};
  Step({"run", hello, "-p", "what is on line 2?", "--input", Path("notes.txt")}, cites);
  // "-" reads the same three lines from stdin.
  Step({"run", hello, "-p", "what is on line 2?", "--input", "-", "--json"}, cites,
       "alpha\nbeta\ngamma\n");
  Step({"run", hello, "-p", "x", "--input", Path("missing.txt")});

  Note("a named session over three runs on the llama.cpp server stand-in, the last trimmed");
  // The first session turn runs on the fake llama-cli, and the later turns run on the fake
  // llama-server.
  Step({"run", hello, "--session", "chat", "-p", "one"});
  Step({"run", hello, "--session", "chat", "-p", "two"}, server_env);
  Step({"run", hello, "--session", "chat", "-p", "three"}, server_env);
  // The fourth turn trims the session with --trim 2 and reports as JSON.
  Step({"run", hello, "--session", "chat", "--trim", "2", "-p", "four", "--json"}, server_env);
  Step({"session", "show", "chat"});
  // A session name with a space.
  Step({"run", hello, "--session", "bad name", "-p", "x"}, server_env);
  Step({"run", hello, "--restore", Path("missing.state.klv"), "-p", "x"}, server_env);
  // The saved checkpoint is then restored, once as is and once into a new session.
  Step({"checkpoint", "save", "chat", "-o", Path("chat.state.klv")});
  Step({"run", hello, "--restore", Path("chat.state.klv"), "-p", "five"}, server_env);
  Step({"run", hello, "--restore", Path("chat.state.klv"), "--session", "again", "-p", "six"},
       server_env);

  Note("refusals");
  // Each step below is expected to be refused.
  Step({"run", hello, "--backend", "nope"});
  Step({"run", hello, "--backend", "ollama", "--device", "cpu"});
  Step({"run", hello, "--auto-model"});
  Step({"run", hello, "--cache-ttl", "soon"});
  Step({"run", "nothing:1.0.0"});
  const std::string documents = Unit("manuals", "capabilities: [documents]\n" + ChatBody());
  Step({"run", documents, "-p", "x"});
  const std::string tooled =
      Unit("tooled", ChatBody("tools:\n  - name: t\n    description: A tool\n    exec:\n"
                              "      type: script\n      command: [./t.sh]\n"));
  WriteTestFile(base::JoinPath(tooled, "t.sh"), "#!/bin/sh\necho tool output\n");
  // The script must be executable for the tool to run.
  ASSERT_EQ(::chmod(base::JoinPath(tooled, "t.sh").c_str(), 0755), 0);
  Step({"run", tooled, "-p", "x"});

  Note("a failing model");
  // The fake model exits with status 3.
  Step({"run", hello, "-p", "x"}, {{"KELTO_FAKE_REPLIES", R"({"replies":[{"exit":3}]})"}});

  Note("a tool call on the llama.cpp server stand-in");
  const std::map<std::string, std::string> server = {
      {"KELTOVAN_LLAMA_SERVER", base::JoinPath(kelto::testing::FakesDir(), "llama-server")},
      {"KELTO_FAKE_REPLIES",
       R"({"replies":[{"match":"call the tool","tool_calls":[{"id":"c1","name":"t","arguments":{}}]},{"text":"done"}]})"}};
  // The first reply, matched by "call the tool", asks for tool t; the second reply, "done",
  // follows the tool's result.
  Step({"run", tooled, "-p", "call the tool"}, server);
  Step({"run", tooled, "-p", "call the tool", "--json"}, server);

  Note("a script unit");
  const std::string script = Unit("greeter", "entrypoint:\n  type: script\n  script: answer.sh\n");
  // The script reads the prompt from stdin and prints the KELTO_UNIT variable.
  WriteTestFile(base::JoinPath(script, "answer.sh"),
                "#!/bin/sh\nprompt=$(cat)\necho \"Hello from $KELTO_UNIT! You said: "
                "${prompt:-nothing}\"\n");
  ASSERT_EQ(::chmod(base::JoinPath(script, "answer.sh").c_str(), 0755), 0);
  Step({"run", script, "-p", "hi", "--no-sandbox"});

  Note("built units, by reference: linked, then sealed");
  // A built unit runs by its reference, first as built and then sealed.
  Step({"build", hello});
  Step({"run", "hello:1.0.0", "-p", "hi"});
  const std::string sealed = Unit("sealed", ChatBody());
  Step({"build", sealed, "--seal"});
  Step({"run", "sealed:1.0.0", "-p", "hi"});
  Step({"build", script});
  Step({"run", "greeter:1.0.0", "-p", "hi", "--no-sandbox"});

  Note("a model chosen among candidates");
  WriteTestFile(Path("models/other.gguf"), "GGUF");
  const std::string picky =
      Unit("picky", "models:\n  - id: main\n    candidates:\n      - source: " + Model() +
                        "\n      - source: " + Path("models/other.gguf") +
                        "\nentrypoint:\n  system_prompt: Be brief.\n"
                        "hardware:\n  prefer: [cpu]\n");
  // picky has two candidate models, so a choice is made between them.
  Step({"run", picky, "-p", "hi"});
  Step({"run", picky, "-p", "hi", "--json"});
  Step({"run", picky, "-p", "hi", "--cache-ttl", "soon"});
  // --refresh-bench is paired with a valid TTL, after the invalid "soon" above.
  Step({"run", picky, "-p", "hi", "--refresh-bench", "--cache-ttl", "1h"});

  Note("what the runs left");
  NoteRuns();
  NoteTemporaryFolders();
  ExpectGolden("run.txt");
}

TEST_F(GoldenTest, Eval) {
  const std::map<std::string, std::string> half = {{"KELTO_FAKE_REPLIES", kHalfRight}};
  const std::string hello = Unit("hello", ChatBody());
  WriteTestFile(base::JoinPath(hello, "evals/suite.yaml"), kSuite);
  // Only this first eval is saved; the later ones pass --no-save.
  Step({"eval", hello}, half);
  Step({"eval", hello, "--json", "--no-save"}, half);
  Step({"eval", hello, "--compare", "--no-save"}, half);
  // Half the cases pass, which is below 90.
  Step({"eval", hello, "--fail-under", "90", "--no-save"}, half);
  WriteTestFile(Path("models/other.gguf"), "GGUF");
  Step({"eval", hello, "--model", Path("models/other.gguf"), "--no-save"}, half);
  Step({"eval", hello, "--model", Path("models/other.gguf"), "--no-save", "--json"}, half);
  Step({"eval", hello, "--repeats", "2", "--no-save"}, half);

  Note("refusals");
  // Each step below is expected to be refused.
  Step({"eval", hello, "--backend", "nope"}, half);
  Step({"eval", hello, "--model", Path("models/missing.gguf")}, half);
  Step({"eval", hello, "--suite", Path("missing.yaml")}, half);
  const std::string bare = Unit("bare", ChatBody());
  Step({"eval", bare}, half);
  const std::string script = Unit("greeter", "entrypoint:\n  type: script\n  script: answer.sh\n");
  WriteTestFile(base::JoinPath(script, "answer.sh"), "#!/bin/sh\necho hi\n");
  Step({"eval", script}, half);
  const std::string picky =
      Unit("picky", "models:\n  - id: main\n    candidates:\n      - source: " + Model() +
                        "\n      - source: " + Path("models/other.gguf") + "\n");
  Step({"eval", picky}, half);

  Note("a documents unit, answered from the suite's documents");
  // The grounded reply quotes the guide the suite lists.
  Step({"eval", ManualsUnit(), "--no-save"}, {{"KELTO_FAKE_REPLIES", kGroundedReply}});
  Step({"eval", EmptyDocumentsUnit()}, half);

  Note("a built unit, by reference");
  Step({"build", hello});
  Step({"eval", "hello:1.0.0"}, half);
  // The count shows which evals saved a report to home/evals.
  Note(
      "saved reports: " +
      std::to_string(
          base::ReadDirNamesIfAny(Path("home/evals")).value_or(std::vector<std::string>{}).size()));
  NoteTemporaryFolders();
  ExpectGolden("eval.txt");
}

TEST_F(GoldenTest, Install) {
  const std::map<std::string, std::string> half = {{"KELTO_FAKE_REPLIES", kHalfRight}};
  const std::map<std::string, std::string> right = {
      {"KELTO_FAKE_REPLIES",
       R"({"replies":[{"match":"hello","text":"hello there"},{"text":"Paris"}]})"}};
  const std::string hello = Unit("hello", ChatBody());
  WriteTestFile(base::JoinPath(hello, "evals/suite.yaml"), kSuite);
  // With the "right" replies both cases pass; with "half" only greets does.
  Step({"install", hello, "--json"}, right);
  // "n" on stdin answers the confirmation with no.
  Step({"install", hello}, right, "n\n");
  Step({"install", hello, "--yes"}, right);
  Step({"install", hello, "--yes", "--json"}, half);
  Step({"install", hello, "--yes", "--no-tests"}, half);

  Note("a suite with a gate, and a generation that fails");
  const std::string gated = Unit("gated", ChatBody());
  // The gate requires capital, which fails with kHalfRight.
  WriteTestFile(base::JoinPath(gated, "evals/suite.yaml"),
                std::string(kSuite) + "gate:\n  min_passed: 1\n  required: [capital]\n");
  Step({"install", gated, "--yes"}, half);
  // The fake model exits with status 3, so generation fails.
  Step({"install", gated, "--yes", "--json"},
       {{"KELTO_FAKE_REPLIES", R"({"replies":[{"exit":3}]})"}});

  Note("a unit without a suite, and one whose model chooses among candidates");
  Step({"install", Unit("bare", ChatBody()), "--yes"}, half);
  WriteTestFile(Path("models/other.gguf"), "GGUF");
  const std::string picky =
      Unit("picky", "models:\n  - id: main\n    candidates:\n      - source: " + Model() +
                        "\n      - source: " + Path("models/other.gguf") +
                        "\nentrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n");
  WriteTestFile(base::JoinPath(picky, "evals/suite.yaml"), kSuite);
  // picky chooses among its candidate models before its suite runs.
  Step({"install", picky, "--yes"}, right);

  Note("a documents unit, tested on the suite's documents");
  Step({"install", ManualsUnit(), "--yes"}, {{"KELTO_FAKE_REPLIES", kGroundedReply}});
  Step({"install", EmptyDocumentsUnit(), "--yes"}, half);

  Note("built units, by reference: linked, then sealed");
  Step({"build", hello});
  Step({"install", "hello:1.0.0", "--yes"}, right);
  const std::string sealed = Unit("sealed", ChatBody());
  WriteTestFile(base::JoinPath(sealed, "evals/suite.yaml"), kSuite);
  Step({"build", sealed, "--seal"});
  // A sealed build installed with half the cases passing, reported as JSON.
  Step({"install", "sealed:1.0.0", "--yes", "--json"}, half);
  Note(
      "saved reports: " +
      std::to_string(
          base::ReadDirNamesIfAny(Path("home/evals")).value_or(std::vector<std::string>{}).size()));
  NoteTemporaryFolders();
  ExpectGolden("install.txt");
}

TEST_F(GoldenTest, ComposePipe) {
  const std::string hello = Unit("hello", ChatBody());
  const std::string other = Unit("other", ChatBody());
  // The first stage's prompt "start" gets "middle"; the second stage, fed "middle", gets "end".
  const std::map<std::string, std::string> replies = {
      {"KELTO_FAKE_REPLIES", R"({"replies":[{"match":"start","text":"middle"},{"text":"end"}]})"}};
  // The same pipe again with --stages, then with a failing model, then with a second unit that
  // does not exist.
  Step({"compose", hello, other, "-i", "start"}, replies);
  Step({"compose", hello, other, "-i", "start", "--stages"}, replies);
  Step({"compose", hello, other, "-i", "start"},
       {{"KELTO_FAKE_REPLIES", R"({"replies":[{"exit":3}]})"}});
  Step({"compose", hello, "nothing:1.0.0", "-i", "start"}, replies);
  NoteTemporaryFolders();
  ExpectGolden("compose-pipe.txt");
}

TEST_F(GoldenTest, DocsAsk) {
  CmdResult created = Step({"docs", "create", "Manuals", "--json"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The collection ID is the 20 characters starting at "col_" in the JSON output.
  const std::string id = created.out.substr(created.out.find("col_"), 20);
  masks_.emplace_back(id, "col_<ID>");
  // The create step was recorded before the ID was known, so the transcript so far is rewritten as
  // well.
  transcript_ = base::ReplaceAll(transcript_, id, "col_<ID>");
  WriteTestFile(Path("in/guide.md"), kGuide);
  WriteTestFile(Path("in/notes.txt"), "Pumps are serviced every spring.\n");
  Step({"docs", "add", id, Path("in/guide.md"), Path("in/notes.txt")});

  const std::string app =
      Unit("answers", "capabilities: [documents]\nmodels:\n  - source: " + Model() +
                          "\nentrypoint:\n  system_prompt: Answer for field "
                          "staff.\nhardware:\n  prefer: [cpu]\n");
  const std::map<std::string, std::string> good = {{"KELTO_FAKE_REPLIES", kGroundedReply}};
  Step({"docs", "ask", id, "What is the lockout code?", "--app", app}, good);
  Step({"docs", "ask", id, "What is the lockout code?", "--app", app, "--json"}, good);
  // The question is read from stdin.
  Step({"docs", "ask", id, "-", "--app", app}, good, "What is the lockout code?");
  // No fake reply is set, and the question has no match in the documents.
  Step({"docs", "ask", id, "zebra migration", "--app", app});
  Note("a reply whose quote is not in the passages, twice");
  // The quote differs from the guide's line, so the answer's evidence is not found.
  Step(
      {"docs", "ask", id, "What is the lockout code?", "--app", app},
      {{"KELTO_FAKE_REPLIES",
        R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",\"claims\":[{\"text\":\"The code is 9999.\",\"evidenceIds\":[\"E1\"],\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is 9999 always.\"}]}],\"limitations\":[]}"}]})"}});
  Step({"docs", "ask", id, "What is the lockout code?", "--app", app},
       {{"KELTO_FAKE_REPLIES", R"({"replies":[{"exit":3}]})"}});

  Note("refusals");
  // No --app is given.
  Step({"docs", "ask", id, "What is the lockout code?"});
  const std::string chat = Unit("plain", ChatBody());
  Step({"docs", "ask", id, "What is the lockout code?", "--app", chat});
  WriteTestFile(Path("models/other.gguf"), "GGUF");
  const std::string several =
      Unit("several",
           "capabilities: [documents]\nmodels:\n  - id: main\n    candidates:\n"
           "      - source: " +
               Model() + "\n      - source: " + Path("models/other.gguf") + "\n");
  Step({"docs", "ask", id, "What is the lockout code?", "--app", several});
  Step({"docs", "ask", id, "What is the lockout code?", "--app", "nothing:1.0.0"});
  Step({"docs", "ask", "col_0000000000000000", "What is the lockout code?", "--app", app});
  // A question of 4097 characters on stdin.
  Step({"docs", "ask", id, "-", "--app", app}, {}, std::string(4097, 'a'));
  const std::string gone =
      Unit("gone",
           "capabilities: [documents]\nmodels:\n  - source: " + Path("models/missing.gguf") + "\n");
  // The app's model file does not exist.
  Step({"docs", "ask", id, "What is the lockout code?", "--app", gone}, good);

  Note("a built app, by reference");
  Step({"build", app});
  Step({"docs", "ask", id, "What is the lockout code?", "--app", "answers:1.0.0"}, good);
  ExpectGolden("docs-ask.txt");
}

TEST_F(GoldenTest, Serve) {
  const std::string fakes = kelto::testing::FakesDir();
  // The daemon listens on a free port, and runs reach it through KELTOVAN_ADDR.
  auto port = platform::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  env_["KELTOVAN_ADDR"] = addr;
  env_["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(fakes, "llama-server");
  // A prompt containing "fail please" gets a 500 error, and any other prompt gets "warm hello".
  env_["KELTO_FAKE_REPLIES"] =
      R"({"replies":[{"match":"fail please","error":"model exploded","status":500},)"
      R"({"text":"warm hello"}]})";

  Note("without llama-server, console only");
  {
    // No llama-server anywhere: the path is nonexistent, and so is PATH.
    auto env = env_;
    env["KELTOVAN_LLAMA_SERVER"] = "/nonexistent/llama-server";
    env["PATH"] = "/nonexistent";
    auto child = kelto::testing::StartKelto({"serve", "--addr", addr}, env, Path("serve0.out"),
                                            Path("serve0.err"));
    ASSERT_TRUE(child) << child.error().message();
    serve_ = std::move(*child);
    // The link ending in #token= is the sign that serve is up.
    kelto::testing::WaitUntil([&] {
      return base::Contains(base::ReadFileLimited(Path("serve0.out"), 1 << 20).value_or(""),
                            "#token=");
    });
    serve_.Signal(SIGTERM);
    auto status = serve_.WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // A death by signal is recorded as 128 plus the signal number, as shells report it.
    Record({"serve", "--addr", addr},
           {base::ReadFileLimited(Path("serve0.out"), 1 << 20).value_or(""),
            base::ReadFileLimited(Path("serve0.err"), 1 << 20).value_or(""),
            status->signal ? 128 + status->signal : status->code});
  }

  Note("with the llama-server stand-in; run hands its requests over");
  auto child = kelto::testing::StartKelto({"serve", "--addr", addr}, env_, Path("serve.out"),
                                          Path("serve.err"));
  ASSERT_TRUE(child) << child.error().message();
  serve_ = std::move(*child);
  // Ends early should serve die before it prints its link.
  auto linked = [&] {
    return base::Contains(base::ReadFileLimited(Path("serve.out"), 1 << 20).value_or(""),
                          "#token=");
  };
  kelto::testing::WaitUntil([&] { return linked() || !serve_.running(); });
  // Passes if the link appeared or serve is still running; a serve that died first fails here.
  ASSERT_TRUE(linked() || serve_.running());
  const std::string hello = Unit("hello", ChatBody());
  // These runs reach the daemon at KELTOVAN_ADDR; the third one bypasses it with --no-daemon.
  Step({"run", hello, "-p", "hi"});
  Step({"run", hello, "-p", "hi again", "--json"});
  Step({"run", hello, "-p", "hi", "--no-daemon"});
  Step({"run", hello, "-p", "hi", "--json", "--input", "-"}, {}, "alpha\nbeta\n");

  Note("the run API with units that must run directly");
  const std::string token_file =
      base::ReadFileLimited(Path("home/daemon.token"), 1 << 10).value_or("");
  // The token the daemon wrote to the home, trimmed of whitespace, authorises the API calls.
  const std::string token(base::TrimSpace(token_file));
  httplib::Client api("127.0.0.1", *port);
  auto post = [&](const std::string& unit, const std::string& prompt = "hi") {
    // The body is built by concatenation, so `unit` and `prompt` must contain no quotes or
    // backslashes.
    std::string body = R"({"unit":")" + unit + R"(","prompt":")" + prompt + R"(","max_tokens":8})";
    auto res =
        api.Post("/api/run", {{"Authorization", "Bearer " + token}}, body, "application/json");
    ASSERT_TRUE(res);
    // The request line and the response, with status and body, are masked into the transcript.
    transcript_ += Mask("POST /api/run " + body + "\n--- " + std::to_string(res->status) + "\n" +
                        res->body + "\n\n");
  };
  const std::string tooled =
      Unit("tooled", ChatBody("tools:\n  - name: t\n    description: A tool\n    exec:\n"
                              "      type: script\n      command: [./t.sh]\n"));
  // A tool unit, a documents unit, a script unit, a missing unit and a unit with two candidate
  // models, per the note above.
  post(tooled);
  post(Unit("manuals", "capabilities: [documents]\n" + ChatBody()));
  post(Unit("greeter", "entrypoint:\n  type: script\n  script: answer.sh\n"));
  post("nothing:1.0.0");
  WriteTestFile(Path("models/other.gguf"), "GGUF");
  post(Unit("picky", "models:\n  - id: main\n    candidates:\n      - source: " + Model() +
                         "\n      - source: " + Path("models/other.gguf") + "\n"));
  Note("a generation that fails on the warm server");
  post(hello, "fail please");
  Note("a handed-off run whose generation fails runs directly, and leaves one record");
  // Per the note, the daemon's generation fails, the run falls back to running directly, and only
  // one record remains.
  Step({"run", hello, "-p", "fail please"});

  NoteRuns();
  // The daemon is stopped only after NoteRuns, so all records are listed first.
  serve_.Signal(SIGTERM);
  auto status = serve_.WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  Record({"serve", "--addr", addr}, {base::ReadFileLimited(Path("serve.out"), 1 << 20).value_or(""),
                                     base::ReadFileLimited(Path("serve.err"), 1 << 20).value_or(""),
                                     status->signal ? 128 + status->signal : status->code});
  ExpectGolden("serve.txt");
}

}  // namespace
}  // namespace kelto::cmd
