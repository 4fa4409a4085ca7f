// The eval commands through the real kelto binary with a temporary home:
// scripted llama.cpp stand-ins, the real llama.cpp on the tiny test model,
// a documents unit, and a unit that travels through a local registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/registry_peer.h"
#include "testing/slow_download.h"
#include "testing/testing.h"

namespace kelto::eval {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two cases, each passing when the reply contains one word; saved report IDs end with the suite
// name, basics.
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

// "greets" passes, "capital" does not: a best rate of 50%.
constexpr char kHalfRight[] =
    R"({"replies":[{"match":"hello","text":"hello there"},{"text":"London"}]})";

// Runs the kelto binary as a separate process, with its home, temporary folder and scripted
// llama.cpp programs all inside a per-test TempHome, so saved reports and leftovers can be read
// back from disk.
class EvalCmdTest : public ::testing::Test {
 protected:
  // TMPDIR points at this folder, so it must exist before any run; TmpLeft reads it afterwards.
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(Tmp(), 0755)); }

  // The stand-ins (or the real llama.cpp in `bin`), no Ollama, and a
  // temporary folder of the test's own.
  std::map<std::string, std::string> Env(const std::string& bin = "") const {
    // An empty bin selects the scripted programs; a directory given here swaps in the real
    // llama.cpp binaries found in it.
    std::string dir = bin.empty() ? kelto::testing::FakesDir() : bin;
    // KELTOVAN_HOME decides where reports are saved, which Saved and SavedReport read;
    // KELTO_FAKE_LOG is the log that FakeCalls counts and the interrupt tests poll; PATH keeps
    // only system folders, so only programs named here are used.
    return {{"KELTOVAN_HOME", Home()},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(dir, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(dir, "llama-server")},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", Tmp()},
            {"KELTO_FAKE_REPLIES", kHalfRight},
            {"KELTO_FAKE_LOG", tmp_.Join("fake.log")},
            {"LLAMA_ARG_THREADS", "1"}};
  }
  CmdResult Kelto(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}) const {
    auto env = Env();
    // Extra entries replace the default of the same key.
    for (const auto& [k, v] : extra) env[k] = v;
    // Every command runs with the temporary root as its working directory.
    return RunKelto(args, env, {}, tmp_.path());
  }

  // Without a llama.cpp server: the one-shot stand-in answers, which is
  // quicker to start.
  static std::map<std::string, std::string> OneShot() {
    // A path that does not exist, so the one-shot program answers instead, and targets read
    // llama.cpp rather than llama.cpp/server.
    return {{"KELTOVAN_LLAMA_SERVER", "/nonexistent/llama-server"}};
  }

  std::string Home() const { return tmp_.Join("home"); }
  std::string Tmp() const { return tmp_.Join("tmp"); }

  // A chat unit folder with the suite, its model a small local file.
  std::string WriteUnit(const std::string& name, const std::string& extra = "",
                        const std::string& suite = kSuite) const {
    // The model is a small file holding only GGUF; extra is appended as further top-level manifest
    // keys, and an empty suite writes no evals folder.
    std::string dir = tmp_.Join(name);
    WriteTestFile(base::JoinPath(dir, "model.gguf"), "GGUF");
    kelto::testing::WriteUnit(
        dir, name, "1.0.0",
        "models:\n  - source: " + ModelOf(name) +
            "\nentrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n" + extra);
    if (!suite.empty()) WriteTestFile(base::JoinPath(dir, "evals/suite.yaml"), suite);
    return dir;
  }
  std::string ModelOf(const std::string& name) const {
    // The absolute path the manifest names; reports record it as their model.
    return base::JoinPath(tmp_.Join(name), "model.gguf");
  }

  // The IDs of the saved reports, sorted.
  std::vector<std::string> Saved() const {
    // Reports are stored as <id>.json in the home's evals folder, so dropping the last five
    // characters gives the ID; a missing folder gives none.
    std::vector<std::string> ids;
    for (const auto& name : base::ReadDirNamesIfAny(base::JoinPath(Home(), "evals"))
                                .value_or(std::vector<std::string>{}))
      ids.push_back(name.substr(0, name.size() - 5));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  base::Json SavedReport(const std::string& id) const {
    // Reads at most 16 MiB; a missing or unparsable file yields an empty Json, so the checks fail
    // rather than the helper.
    auto text = base::ReadRegularFile(base::JoinPath(Home(), "evals", id + ".json"), 1 << 24);
    return text ? base::ParseJSON(*text).value_or(base::Json()) : base::Json();
  }
  // The unpack and collection folders left in the temporary folder (the
  // llama.cpp server's log files stay there by design).
  std::vector<std::string> TmpLeft() const {
    std::vector<std::string> left;
    // Only the prefixes evaluation uses for unpacked units and document collections count; the
    // server logs also kept here are ignored.
    for (const auto& name : base::ReadDirNamesIfAny(Tmp()).value_or(std::vector<std::string>{}))
      if (name.starts_with("kelto-eval-") || name.starts_with("kelto-docs-eval-"))
        left.push_back(name);
    return left;
  }
  // How often a stand-in was started or asked.
  size_t FakeCalls() const {
    // One log line per start or request of a scripted program, so the line count is the number of
    // calls; no log means zero.
    auto text = base::ReadRegularFile(tmp_.Join("fake.log"), 1 << 24);
    return text ? base::Split(base::TrimSpace(*text), "\n").size() : 0;
  }

  // Removed with the fixture, along with everything the runs wrote under it.
  TempHome tmp_;
};

TEST_F(EvalCmdTest, ScoresAChatUnitAndSavesOneReport) {
  std::string unit = WriteUnit("helper");
  // Default environment: the scripted server answers, so the target reads llama.cpp/server.
  CmdResult r = Kelto({"eval", unit});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // Standard error carries the progress: a warning that a plain folder has no digest, one line per
  // case, the total, then the saved ID.
  EXPECT_EQ(r.err, "evaluating unbuilt directory " + unit +
                       " — the score is not pinned to a unit digest\n"
                       "evaluating 2 cases on llama.cpp/server/CPU (1 repeat(s))…\n"
                       "  [1/2] greets                                   pass\n"
                       "  [2/2] capital                                  fail\n"
                       "  1/2 passed (50.0%)\n"
                       "saved as " +
                       saved[0] + "\n");
  EXPECT_THAT(r.out, StartsWith("\nSuite:    basics (2 cases × 1 repeat(s))\n"
                                "Unit:     helper:1.0.0\n"));
  EXPECT_THAT(r.out, HasSubstr("  fail  capital\n"));
  EXPECT_THAT(saved[0], ::testing::EndsWith("-basics"));

  base::Json report = SavedReport(saved[0]);
  EXPECT_EQ(report["unit"], "helper:1.0.0");
  // An unbuilt folder has no digest, so the key is missing rather than empty.
  EXPECT_FALSE(report.contains("unit_digest"));
  // suite_path is relative to the unit folder.
  EXPECT_EQ(report["suite_path"], "evals/suite.yaml");
  EXPECT_EQ(report["model"], ModelOf("helper"));
  EXPECT_EQ(report["targets"][0]["passed"], 1);
  EXPECT_EQ(report["targets"][0]["total"], 2);
}

// A suite's case names and a model's answers on a terminal: their control
// sequences are shown escaped, on the report and on the progress lines;
// piped, they pass unchanged.
TEST_F(EvalCmdTest, ControlSequencesReachATerminalEscaped) {
  // The case name embeds an OSC escape sequence ended by a bell.
  const std::string suite = R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: odd
cases:
  - name: "capital\e]0;owned\a"
    prompt: Capital of France?
    expect: {contains: [Paris]}
)";
  std::string unit = WriteUnit("odd", "", suite);
  auto env = Env();
  env["KELTOVAN_LLAMA_SERVER"] = OneShot().at("KELTOVAN_LLAMA_SERVER");
  // The reply mixes a screen-clearing sequence with text styling; on a terminal the first is shown
  // escaped, while the styling codes pass as they are.
  env["KELTO_FAKE_REPLIES"] =
      R"({"replies":[{"text":"\u001b[2JLondon, \u001b[1mnot\u001b[0m Rome"}]})";
  auto shown =
      kelto::testing::RunKeltoOnTerminal({"eval", unit, "--no-save"}, env, {}, tmp_.path());
  EXPECT_EQ(shown.status, 0) << shown.err;
  // On a terminal, the report escapes both the case name and the screen-clearing part of the
  // answer.
  EXPECT_THAT(shown.out, HasSubstr("  fail  capital\\x1b]0;owned\\a\n"));
  EXPECT_THAT(shown.out, HasSubstr("      got: \\x1b[2JLondon, \x1b[1mnot\x1b[0m Rome\n"));
  // No OSC sequence reaches the terminal raw.
  EXPECT_THAT(shown.out, Not(HasSubstr("\x1b]")));
  auto piped = RunKelto({"eval", unit, "--no-save"}, env, {}, tmp_.path());
  EXPECT_EQ(piped.status, 0) << piped.err;
  // Piped, the same bytes pass through unchanged, and the progress on standard error keeps the raw
  // name as well.
  EXPECT_THAT(piped.out, HasSubstr("  fail  capital\x1b]0;owned\a\n"));
  EXPECT_THAT(piped.out, HasSubstr("      got: \x1b[2JLondon, \x1b[1mnot\x1b[0m Rome\n"));
  EXPECT_THAT(piped.err, HasSubstr("capital\x1b]0;owned\a"));
  // The progress lines on a terminal too.
  auto both = kelto::testing::RunKeltoOnTerminal({"eval", unit, "--no-save"}, env, {}, tmp_.path(),
                                                 kelto::testing::Terminal::kBoth);
  EXPECT_EQ(both.status, 0) << both.out;
  // With kBoth, the progress line ("] capital…") is looked for in out and must be escaped there
  // too.
  EXPECT_THAT(both.out, HasSubstr("] capital\\x1b]0;owned\\a"));
  EXPECT_THAT(both.out, Not(HasSubstr("\x1b]")));
}

// An evaluation stopped by a signal while a case runs is no result: nothing
// is saved, so neither `eval list` nor a later comparison sees it, and the
// command says why it failed.
TEST_F(EvalCmdTest, InterruptedEvaluationSavesNothing) {
  std::string unit = WriteUnit("helper");
  // A first, complete run leaves a saved report and list output that the interrupted runs must not
  // change.
  ASSERT_EQ(Kelto({"eval", unit}, OneShot()).status, 0);
  const std::vector<std::string> before = Saved();
  const CmdResult listed = Kelto({"eval", "list"});
  ASSERT_EQ(before.size(), 1u);

  // The second case's answer takes two minutes to come.
  const std::string slow = R"({"replies":[{"match":"hello","text":"hello there"},)"
                           R"({"match":"Capital","text":"Paris","delay_ms":120000}]})";
  // Both interrupt signals must end the run in the same way.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    (void)base::RemoveFile(tmp_.Join("fake.log"));
    auto env = Env();
    env["KELTOVAN_LLAMA_SERVER"] = "/nonexistent/llama-server";
    env["KELTO_FAKE_REPLIES"] = slow;
    auto child = kelto::testing::StartKelto({"eval", unit}, env, tmp_.Join("eval.out"),
                                            tmp_.Join("eval.err"));
    ASSERT_TRUE(child) << child.error().message();
    // Waits until the second case's prompt has reached the scripted program, so the signal lands
    // while that slow answer is pending.
    const bool asked = kelto::testing::WaitUntil([&] {
      return base::Contains(base::ReadFileLimited(tmp_.Join("fake.log"), 1 << 20).value_or(""),
                            "Capital of France");
    });
    ASSERT_TRUE(asked) << kelto::testing::ReadTestFile(tmp_.Join("eval.err"));
    child->Signal(sig);
    auto status = child->WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "eval did not end";
    // Exit status 1 with the cancellation reason as the last line of standard error and nothing on
    // standard output.
    EXPECT_EQ(status->code, 1);
    const std::string err = kelto::testing::ReadTestFile(tmp_.Join("eval.err"));
    EXPECT_THAT(err, ::testing::EndsWith("\nkelto: evaluation interrupted: context canceled\n"));
    EXPECT_THAT(err, Not(HasSubstr("saved as")));
    EXPECT_EQ(kelto::testing::ReadTestFile(tmp_.Join("eval.out")), "");
    // Nothing new is saved, the list is unchanged, and no unpack or collection folder is left.
    EXPECT_EQ(Saved(), before);
    EXPECT_EQ(Kelto({"eval", "list"}).out, listed.out);
    EXPECT_EQ(TmpLeft(), std::vector<std::string>{});
  }
}

// An interrupt stops a model's download as it stops the rest of an
// evaluation, whether the model is the unit's own or one given with
// --model: the command ends at once, says why, and leaves no partial
// download and no report.
TEST_F(EvalCmdTest, AnInterruptStopsEitherDownload) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the unit's own model" : "a --model candidate");
    kelto::testing::SlowDownload model;
    std::vector<std::string> args;
    // own: the unit's manifest names the slow download as its model; otherwise a local unit gets
    // the slow URL through --model.
    if (own) {
      const std::string dir = tmp_.Join("far");
      kelto::testing::WriteUnit(dir, "far", "1.0.0", kelto::testing::ChatUnitBody(model.URL()));
      WriteTestFile(base::JoinPath(dir, "evals/suite.yaml"), kSuite);
      args = {"eval", dir};
    } else {
      args = {"eval", WriteUnit("near"), "--model", model.URL()};
    }
    auto child =
        kelto::testing::StartKelto(args, Env(), tmp_.Join("eval.out"), tmp_.Join("eval.err"));
    ASSERT_TRUE(child) << child.error().message();
    const std::string blobs = base::JoinPath(Home(), "blobs");
    // A .download- file in the blob store shows that the download has begun.
    const bool downloading = kelto::testing::WaitUntil(
        [&] { return !kelto::testing::FilesStartingWith(blobs, ".download-").empty(); });
    ASSERT_TRUE(downloading) << kelto::testing::ReadTestFile(tmp_.Join("eval.err"));
    child->Signal(SIGINT);
    auto status = child->WaitFor(std::chrono::seconds(30));
    // A run that ignores the signal is killed so it cannot outlive the test; the assertion below
    // then reports it.
    if (!status) child->Kill();
    ASSERT_TRUE(status) << "eval did not end";
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT(kelto::testing::ReadTestFile(tmp_.Join("eval.err")),
                ::testing::EndsWith("\nkelto: evaluation interrupted: context canceled\n"));
    // The partial download is removed and no report is saved.
    EXPECT_THAT(kelto::testing::FilesStartingWith(blobs, ".download-"), ::testing::IsEmpty());
    EXPECT_EQ(Saved(), std::vector<std::string>{});
  }
}

TEST_F(EvalCmdTest, FailUnderComparesWithTheBestRate) {
  std::string unit = WriteUnit("helper");
  struct Case {
    std::string threshold;
    std::string err;  // the last line of standard error
  } cases[] = {
      {"50", "saved as"},
      {"0", "saved as"},
      {"50.1", "kelto: pass rate 50.0% is below --fail-under 50.1%"},
      {"100", "kelto: pass rate 50.0% is below --fail-under 100.0%"},
  };
  // Every valid run saves, so runs is the number of reports expected so far.
  size_t runs = 0;
  for (const auto& c : cases) {
    CmdResult r = Kelto({"eval", unit, "--fail-under", c.threshold}, OneShot());
    ++runs;
    std::vector<std::string> lines = base::Split(base::TrimSpace(r.err), "\n");
    EXPECT_THAT(lines.back(), StartsWith(c.err)) << c.threshold;
    // Exit status 1 exactly when the last line is the gate's message.
    EXPECT_EQ(r.status, c.err.starts_with("kelto:") ? 1 : 0) << c.threshold;
    // The report is printed and saved either way.
    EXPECT_THAT(r.out, HasSubstr("Suite:    basics")) << c.threshold;
    EXPECT_EQ(Saved().size(), runs) << c.threshold;
  }
  // Anything but a percentage from 0 to 100 is refused before anything
  // runs: an empty value (an unset CI variable), nan and -1 would turn the
  // gate off, 100.1 and inf make one that can never pass.
  for (const char* value : {"", "nan", "-1", "100.1", "inf", "-inf", "lots", "50%"}) {
    // Each bad value is quoted in the message, and nothing is printed or saved.
    CmdResult bad = Kelto({"eval", unit, "--fail-under", value}, OneShot());
    EXPECT_EQ(bad.status, 1) << value;
    EXPECT_EQ(bad.err, "kelto: invalid argument: --fail-under: " + base::Quote(value) +
                           " is not a percentage from 0 to 100\n");
    EXPECT_EQ(bad.out, "") << value;
    EXPECT_EQ(Saved().size(), runs) << value;
  }
}

TEST_F(EvalCmdTest, FurtherModelsMakeAMatrix) {
  std::string unit = WriteUnit("helper");
  std::string cheap = tmp_.Join("models/cheap.Q4_K_M.gguf");
  std::string tiny = tmp_.Join("models/tiny.gguf");
  WriteTestFile(cheap, "GGUF cheap");
  WriteTestFile(tiny, "GGUF tiny");
  // The unit's own source given again adds no row.
  CmdResult r = Kelto(
      {"eval", unit, "--model", ModelOf("helper"), "--model", cheap, "--model", tiny, "--no-save"},
      OneShot());
  ASSERT_EQ(r.status, 0) << r.err;
  // Three models in all, numbered 1 to 3 as each is scored; --no-save keeps every report off disk.
  EXPECT_THAT(r.err, HasSubstr("[1/3] scoring against " + ModelOf("helper") + "\n"));
  EXPECT_THAT(r.err, HasSubstr("[3/3] scoring against " + tiny + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("saved as")));
  // The unit's own model is marked with an asterisk in the table.
  EXPECT_THAT(r.out, HasSubstr(ModelOf("helper") + " *"));
  EXPECT_THAT(r.out, HasSubstr("Q4_K_M"));
  EXPECT_THAT(r.out, Not(HasSubstr("DEVICE")));  // the matrix alone
  EXPECT_TRUE(Saved().empty());

  // With --json: the unit's own report, every report including it, and the matrix built from them.
  CmdResult j = Kelto({"eval", unit, "--model", cheap, "--no-save", "--json"}, OneShot());
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = base::ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // The keys and their order that the output must have.
  EXPECT_EQ(keys, (std::vector<std::string>{"matrix", "report", "reports"}));
  ASSERT_EQ((*doc)["reports"].size(), 2u);
  EXPECT_EQ((*doc)["report"]["model"], ModelOf("helper"));
  EXPECT_EQ((*doc)["reports"][1]["model"], cheap);
  // The --model candidate is flagged as an override and has no model_digest key.
  EXPECT_EQ((*doc)["reports"][1]["model_override"], true);
  EXPECT_TRUE((*doc)["reports"][1].contains("model_digest") == false);
  EXPECT_EQ((*doc)["matrix"]["rows"].size(), 2u);
}

// --all-devices scores the suite on every backend/device pair of the host,
// not only on the one the unit prefers: here a GPU (the nvidia-smi
// stand-in) that the llama.cpp build drives, beside the CPU.
TEST_F(EvalCmdTest, AllDevicesScoresEveryTargetOfTheHost) {
  std::string unit = WriteUnit("helper");
  std::string bin = tmp_.Join("bin");
  ASSERT_TRUE(base::MakeDirs(bin, 0755));
  // PATH otherwise holds only system folders, so linking the scripted GPU query into a folder put
  // first on PATH is what makes the host report a GPU.
  ASSERT_EQ(::symlink(base::JoinPath(kelto::testing::FakesDir(), "nvidia-smi").c_str(),
                      base::JoinPath(bin, "nvidia-smi").c_str()),
            0);
  auto env = OneShot();
  env["PATH"] = bin + ":/usr/bin:/bin";
  // One GPU row from the scripted query, and the same card among the devices the scripted
  // llama.cpp lists.
  env["KELTO_FAKE_NVIDIA_SMI_ROWS"] = "NVIDIA GeForce RTX 4090, 24564";
  env["KELTO_FAKE_LLAMA_DEVICES"] = "CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB)";
  // Runs with the given flags and lists each target as "backend/device passed/total", or nothing
  // if the output is not JSON.
  auto targets = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"eval", unit, "--no-save", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    CmdResult r = Kelto(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> found;
    auto doc = base::ParseJSON(r.out);
    if (!doc) return found;
    for (const auto& t : (*doc)["report"]["targets"])
      found.push_back(t["backend"].get<std::string>() + "/" + t["device"].get<std::string>() + " " +
                      std::to_string(t["passed"].get<int64_t>()) + "/" +
                      std::to_string(t["total"].get<int64_t>()));
    return found;
  };
  // The unit prefers cpu, so on its own it gets one target; --all-devices adds the GPU, listed
  // first.
  EXPECT_EQ(targets({}), (std::vector<std::string>{"llama.cpp/cpu 1/2"}));
  EXPECT_EQ(targets({"--all-devices"}),
            (std::vector<std::string>{"llama.cpp/gpu 1/2", "llama.cpp/cpu 1/2"}));
}

TEST_F(EvalCmdTest, CompareWithSavedRuns) {
  std::string unit = WriteUnit("helper");
  // With nothing saved yet there is nothing to compare, yet the run still succeeds and saves.
  CmdResult first = Kelto({"eval", unit, "--compare"}, OneShot());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err,
              HasSubstr("no earlier saved evaluation for helper:1.0.0 to compare against\n"));
  ASSERT_EQ(Saved().size(), 1u);
  const std::string before = Saved()[0];

  // Bare: the newest saved report of the unit, not the one this run saves.
  CmdResult latest = Kelto({"eval", unit, "--compare", "--json"}, OneShot());
  ASSERT_EQ(latest.status, 0) << latest.err;
  auto doc = base::ParseJSON(latest.out);
  ASSERT_TRUE(doc) << latest.out;
  // The diff comes first in the JSON, ahead of the report.
  EXPECT_EQ(doc->begin().key(), "diff");
  EXPECT_EQ((*doc)["diff"]["before_id"], before);
  // The run compares against the earlier report while saving its own under a new ID.
  EXPECT_EQ((*doc)["diff"]["after_id"], (*doc)["report"]["id"]);
  EXPECT_NE((*doc)["report"]["id"], before);

  // An ID given with "=": the report's text, then the comparison's.
  CmdResult named =
      Kelto({"eval", unit, "--compare=" + before, "--no-save", "--repeats", "2"}, OneShot());
  ASSERT_EQ(named.status, 0) << named.err;
  // --repeats 2 shows in the heading, and the one-shot program makes the target llama.cpp/CPU.
  EXPECT_THAT(named.err, HasSubstr("evaluating 2 cases on llama.cpp/CPU (2 repeat(s))…\n"));
  EXPECT_THAT(named.out, HasSubstr("Suite:    basics"));
  EXPECT_THAT(named.out, HasSubstr(before));

  // An ID that cannot be loaded ends the command before anything is saved
  // or printed; a separate word after the bare flag is a second argument.
  size_t saved = Saved().size();
  CmdResult unknown = Kelto({"eval", unit, "--compare=20200101T000000Z-gone"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("kelto: no saved evaluation \"20200101T000000Z-gone\""));
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(Saved().size(), saved);
  EXPECT_EQ(Kelto({"eval", unit, "--compare", before}).err,
            "kelto: accepts 1 arg(s), received 2\n");
}

TEST_F(EvalCmdTest, ListAndDiffSavedReports) {
  // An empty home gives a hint as text and null as JSON.
  EXPECT_EQ(Kelto({"eval", "list"}).out,
            "No evaluations yet. Run `kelto eval <unit>` to create one.\n");
  EXPECT_EQ(Kelto({"eval", "list", "--json"}).out, "null\n");

  std::string unit = WriteUnit("helper");
  ASSERT_EQ(Kelto({"eval", unit}).status, 0);
  // A run whose only target cannot generate: saved, then refused.
  CmdResult broken =
      Kelto({"eval", unit},
            {{"KELTO_FAKE_REPLIES", R"({"replies":[{"error":"model exploded","status":500}]})"}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, ::testing::EndsWith("kelto: no target could execute the suite\n"));
  EXPECT_THAT(broken.out, HasSubstr("Suite:    basics"));
  // ids[1] is the failed run, which both the text and the JSON list show first.
  std::vector<std::string> ids = Saved();
  ASSERT_EQ(ids.size(), 2u);

  std::string model = ModelOf("helper");
  // The MODEL column is as wide as its longest entry and at least the five letters of its heading.
  size_t w = std::max<size_t>(model.size(), 5);
  // Each row: the ID padded to the second ID's length, unit, model, best rate right-aligned in
  // seven characters, then target; "50.0%" gets two spaces before it.
  auto row = [&](const std::string& id, const std::string& best, const std::string& target) {
    return "  " + base::PadRight(id, ids[1].size()) + "  helper:1.0.0  " +
           base::PadRight(model, w) + "  " +
           std::string(7 - std::min<size_t>(best.size(), 7), ' ') + best + "  " + target + "\n";
  };
  // The failed run shows — for best and target; the other run's target is llama.cpp/server/cpu
  // because this test keeps the scripted server.
  std::string want = "  " + base::PadRight("ID", ids[1].size()) + "  UNIT          " +
                     base::PadRight("MODEL", w) + "     BEST  TARGET\n" + row(ids[1], "—", "—") +
                     row(ids[0], "50.0%", "llama.cpp/server/cpu");
  EXPECT_EQ(Kelto({"eval", "list"}).out, want);
  auto listed = base::ParseJSON(Kelto({"eval", "list", "--json"}).out);
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ((*listed)[0]["id"], ids[1]);

  CmdResult diff = Kelto({"eval", "diff", ids[0], ids[1]});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr(ids[0]));
  // The JSON diff keeps the order in which the IDs were given.
  auto dj = base::ParseJSON(Kelto({"eval", "diff", ids[0], ids[1], "--json"}).out);
  ASSERT_TRUE(dj);
  EXPECT_EQ((*dj)["before_id"], ids[0]);
  EXPECT_EQ((*dj)["after_id"], ids[1]);

  // An unknown ID fails with nothing printed.
  CmdResult missing = Kelto({"eval", "diff", ids[0], "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("kelto: no saved evaluation \"nope\": "));
  EXPECT_EQ(missing.out, "");
  // diff takes exactly two IDs, and list takes no argument, so a word after it reads as an unknown
  // subcommand.
  EXPECT_EQ(Kelto({"eval", "diff", ids[0]}).err, "kelto: accepts 2 arg(s), received 1\n");
  EXPECT_EQ(Kelto({"eval", "list", "x"}).err,
            "kelto: unknown command \"x\" for \"kelto eval list\"\n");
}

TEST_F(EvalCmdTest, RefusesWhatItCannotScore) {
  std::string plain = WriteUnit("plain");
  std::string script = tmp_.Join("scripted");
  WriteTestFile(base::JoinPath(script, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: scripted\nversion: 1.0.0\n"
                "entrypoint:\n  type: script\n  script: run.sh\n");
  WriteTestFile(base::JoinPath(script, "run.sh"), "#!/bin/sh\n");
  std::string empty = tmp_.Join("empty");
  WriteTestFile(base::JoinPath(empty, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: empty\nversion: 1.0.0\n");
  std::string picker = tmp_.Join("picker");
  // Two candidates leave the unit with no single model, and the refusal points at bench and
  // --model.
  WriteTestFile(base::JoinPath(picker, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: picker\nversion: 1.0.0\nmodels:\n"
                "  - id: brain\n    candidates:\n      - source: " +
                    ModelOf("plain") + "\n      - source: " + ModelOf("plain") + "x\n");
  WriteTestFile(base::JoinPath(picker, "evals/suite.yaml"), kSuite);
  // A chat unit with no evals folder.
  std::string nosuite = WriteUnit("nosuite", "", "");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"eval"}, "kelto: accepts 1 arg(s), received 0\n"},
      {{"eval", script},
       "kelto: eval supports chat units; scripted:1.0.0 has entrypoint.type \"script\", which "
       "runs its own program rather than generating from a prompt\n"},
      // A manifest that does not load, for lack of models among others.
      {{"eval", empty},
       "kelto: invalid manifest:\n  - at least one model is required for chat units\n"},
      {{"eval", picker},
       "kelto: picker:1.0.0 chooses its model among 2 candidates, so it has no one model to "
       "score — `kelto bench " +
           picker +
           "` scores the candidates against its suite, and `--model <source>` scores a model of "
           "your choice with a unit that names one\n"},
      {{"eval", plain, "--backend", "llama.cpp"},
       "kelto: backend \"llama.cpp\" is not available here; usable backends: llama.cpp/server, "
       "ollama, onnxruntime\n"},
      {{"eval", plain, "--model", tmp_.Join("absent.gguf")},
       "kelto: --model " + tmp_.Join("absent.gguf") + ": model not found at " +
           tmp_.Join("absent.gguf")},
      {{"eval", nosuite}, "kelto: no suite given and no evals/ directory in " + nosuite + "\n"},
      {{"eval", "nothing:1.0.0"}, "kelto: unit \"nothing:1.0.0\" not found locally"},
      {{"eval", plain, "--suite", tmp_.Join("none.yaml")},
       "kelto: open " + tmp_.Join("none.yaml") + ": no such file or directory\n"},
  };
  // Each is refused with status 1 and nothing on standard output; messages match as substrings,
  // since some go on past the part given.
  for (const auto& c : cases) {
    CmdResult r = Kelto(c.args);
    EXPECT_EQ(r.status, 1) << base::Join(c.args, " ");
    EXPECT_THAT(r.err, HasSubstr(c.err)) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "") << base::Join(c.args, " ");
  }
  // Nothing was generated, saved or left behind.
  EXPECT_EQ(FakeCalls(), 0u);
  EXPECT_TRUE(Saved().empty());
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(EvalCmdTest, ScoresAStoredUnitFromItsUnpackedCopy) {
  std::string unit = WriteUnit("stored");
  CmdResult built = Kelto({"build", "--seal", unit});
  ASSERT_EQ(built.status, 0) << built.err;
  // Skips the eight characters of "digest: " and takes 71, a "sha256:" prefix plus 64 hex digits.
  std::string digest = built.out.substr(built.out.find("digest: ") + 8, 71);
  // The unit folder goes: what is scored is the stored copy.
  ASSERT_TRUE(base::RemoveAll(unit));

  CmdResult r = Kelto({"eval", "stored:1.0.0", "--json", "--no-save"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A stored unit has a digest, so there is no unbuilt warning.
  EXPECT_THAT(r.err, Not(HasSubstr("unbuilt directory")));
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  const base::Json& report = (*doc)["report"];
  // The report is pinned to the digest the build printed.
  EXPECT_EQ(report["unit_digest"], digest);
  EXPECT_EQ(report["suite_path"], "evals/suite.yaml");
  // Unpacked weights carry no digest of their own.
  EXPECT_FALSE(report.contains("model_digest"));
  EXPECT_EQ(report["targets"][0]["passed"], 1);
  EXPECT_TRUE(TmpLeft().empty());

  // Also when the evaluation fails after unpacking.
  CmdResult failed = Kelto({"eval", "stored:1.0.0", "--backend", "nothing"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(TmpLeft().empty());
}

// A documents app and its answer in the grounded-answer format, quoting
// `quote` from passage E1.
std::string GroundedReply(const std::string& match, const std::string& claim,
                          const std::string& quote) {
  // The answer is dumped to a string and used as the text of one scripted reply keyed by match;
  // its single claim cites E1 and quotes it.
  base::Json answer = {{"schemaVersion", 1},
                       {"status", "answered"},
                       {"claims",
                        {{{"text", claim},
                          {"evidenceIds", {"E1"}},
                          {"quotes", {{{"evidenceId", "E1"}, {"text", quote}}}}}}},
                       {"limitations", base::Json::array()}};
  base::Json replies = {{"replies", {{{"match", match}, {"text", answer.dump()}}}}};
  return replies.dump();
}

// One case whose only check is the code that the shipped guide gives.
constexpr char kDocsSuite[] = R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: manual
cases:
  - name: lockout
    prompt: What is the lockout code?
    expect: {contains: ["4471"]}
)";

TEST_F(EvalCmdTest, DocumentsUnitAnswersFromItsDocuments) {
  // Declares the documents capability and ships guide.md as its source.
  std::string unit = WriteUnit(
      "manual", "capabilities: [documents]\ndocuments:\n  sources: [guide.md]\n", kDocsSuite);
  WriteTestFile(base::JoinPath(unit, "guide.md"),
                "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n");
  std::string reply = GroundedReply("lockout", "The code is 4471.", "The lockout code is 4471.");
  CmdResult r = Kelto({"eval", unit, "--json", "--no-save"}, {{"KELTO_FAKE_REPLIES", reply}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  const base::Json& c = (*doc)["report"]["targets"][0]["cases"][0];
  EXPECT_EQ(c["passes"], 1) << c.dump();
  // A grounded answer is recorded as rendered text that starts with its status, not as the raw
  // JSON.
  EXPECT_THAT(c["output"].get<std::string>(), StartsWith("status: answered\n"));
  // The model was asked for the grounded format, with the passages.
  auto log = base::ReadRegularFile(tmp_.Join("fake.log"), 1 << 24).value_or("");
  // The logged prompt carries the passage text and asks for evidenceIds.
  EXPECT_THAT(log, HasSubstr("4471"));
  EXPECT_THAT(log, HasSubstr("evidenceIds"));
  EXPECT_TRUE(TmpLeft().empty());

  // Built, the unit carries its documents: the stored copy answers the same.
  ASSERT_EQ(Kelto({"build", unit}).status, 0);
  CmdResult stored =
      Kelto({"eval", "manual:1.0.0", "--json", "--no-save"}, {{"KELTO_FAKE_REPLIES", reply}});
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto sj = base::ParseJSON(stored.out).value_or(base::Json());
  EXPECT_EQ(sj["report"]["targets"][0]["cases"][0]["passes"], 1) << stored.out;
  EXPECT_TRUE(TmpLeft().empty());

  // A suite that lists documents is answered from those, not the shipped
  // ones: a quote from the suite's document is found, and the code the
  // shipped guide gives is not what the answer says.
  std::string suite = std::string(kDocsSuite) + "documents: [card.txt]\n";
  // The suite now expects 9182, which only card.txt states, and its documents are read from beside
  // the suite file.
  suite = base::ReplaceAll(suite, "4471", "9182");
  WriteTestFile(base::JoinPath(unit, "evals/suite.yaml"), suite);
  WriteTestFile(base::JoinPath(unit, "evals/card.txt"), "The lockout code was changed to 9182.\n");
  std::string changed =
      GroundedReply("lockout", "The code is 9182.", "The lockout code was changed to 9182.");
  CmdResult from_suite =
      Kelto({"eval", unit, "--json", "--no-save"}, {{"KELTO_FAKE_REPLIES", changed}});
  ASSERT_EQ(from_suite.status, 0) << from_suite.err;
  auto sdoc = base::ParseJSON(from_suite.out).value_or(base::Json());
  const base::Json& sc = sdoc["report"]["targets"][0]["cases"][0];
  EXPECT_EQ(sc["passes"], 1) << sc.dump();
  EXPECT_THAT(sc["output"].get<std::string>(), StartsWith("status: answered\n"));
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(EvalCmdTest, DocumentsUnitWithoutDocumentsIsRefused) {
  // Declares documents but ships no sources, and the suite lists none either.
  std::string unit = WriteUnit("bare", "capabilities: [documents]\n", kDocsSuite);
  CmdResult r = Kelto({"eval", unit});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "kelto: bare:1.0.0 answers from documents, so its eval suite must list "
                         "documents: to index, or the unit must ship some (documents.sources)\n"));
  // Refused before any generation or unpacking.
  EXPECT_EQ(FakeCalls(), 0u);
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(EvalCmdTest, RealLlamaCppFailsHonestly) {
  std::string bin = kelto::testing::PeerLlamaBin();
  std::string model = kelto::testing::PeerTinyModel();
  // Needs the real llama.cpp binaries and the tiny model; a missing one fails the test rather than
  // skipping it.
  ASSERT_FALSE(bin.empty() || model.empty());
  std::string unit = tmp_.Join("tiny");
  WriteTestFile(
      base::JoinPath(unit, "kelto.yaml"),
      "apiVersion: keltovan-spec/v1\nname: tiny\nversion: 1.0.0\nmodels:\n  - source: " + model +
          "\nentrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n");
  // Random weights say nothing sensible: one check any short answer meets,
  // one no answer meets.
  WriteTestFile(base::JoinPath(unit, "evals/suite.yaml"), R"(apiVersion: keltovan-spec/v1
kind: EvalSuite
name: tiny smoke
max_tokens: 8
cases:
  - name: short
    prompt: Say hello.
    expect: {max_words: 100}
  - name: impossible
    prompt: Count to three.
    expect: {equals: "zq-never-said-qz"}
)");
  auto env = Env(bin);
  // Run directly with Env(bin) so the real binaries replace the scripted ones; 1 of 2 is 50%,
  // below 75, so the run exits 1 but still saves its report.
  CmdResult r = RunKelto({"eval", unit, "--fail-under", "75"}, env, {}, tmp_.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("evaluating 2 cases on llama.cpp/server/CPU (1 repeat(s))…\n"));
  EXPECT_THAT(r.err, HasSubstr("  [2/2] impossible                               fail\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("kelto: pass rate 50.0% is below --fail-under 75.0%\n"));
  EXPECT_THAT(r.out, HasSubstr("llama.cpp/server      1/2    50.0%"));
  ASSERT_EQ(Saved().size(), 1u);
  base::Json report = SavedReport(Saved()[0]);
  EXPECT_EQ(report["targets"][0]["backend"], "llama.cpp/server");
  // Only a real backend reports a positive generation speed.
  EXPECT_GT(report["targets"][0]["eval_tokens_per_sec"].get<double>(), 0);
}

TEST_F(EvalCmdTest, PulledUnitIsScoredByReference) {
  kelto::testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  std::string unit = WriteUnit("travel");
  CmdResult built = Kelto({"build", "--seal", unit});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string remote = reg.Host() + "/team/travel:1.0.0";
  CmdResult pushed = Kelto({"push", "travel:1.0.0", remote});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // The push prints the digest that the pulled copy must carry.
  std::string digest = pushed.out.substr(pushed.out.find("digest: ") + 8, 71);
  ASSERT_TRUE(base::RemoveAll(unit));

  // A fresh home knows only what it pulls.
  const std::map<std::string, std::string> fresh =
      kelto::testing::WithoutRegistryEnv({{"KELTOVAN_HOME", tmp_.Join("fresh")}});
  ASSERT_EQ(Kelto({"pull", remote}, fresh).status, 0);
  CmdResult r = Kelto({"eval", "travel:1.0.0"}, fresh);
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one report in the new home's evals folder.
  auto names = base::ReadDirNames(tmp_.Join("fresh/evals"));
  ASSERT_TRUE(names && names->size() == 1u);
  auto text = base::ReadRegularFile(base::JoinPath(tmp_.Join("fresh/evals"), (*names)[0]), 1 << 24);
  base::Json report = base::ParseJSON(text.value_or("")).value_or(base::Json());
  EXPECT_EQ(report["unit"], "travel:1.0.0");
  EXPECT_EQ(report["unit_digest"], digest);
  EXPECT_EQ(report["targets"][0]["passed"], 1);
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(EvalCmdTest, HelpText) {
  // Checks the opening line, the usage, the diff subcommand and two flags' help, including latest
  // as the bare --compare default.
  CmdResult r = Kelto({"eval", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Eval runs a suite of cases against a unit and reports a pass "
                                "rate keyed to\n"));
  EXPECT_THAT(r.out, HasSubstr("  kelto eval <ref|dir> [flags]\n  kelto eval [command]\n"));
  EXPECT_THAT(r.out, HasSubstr("  diff        Compare two saved evaluations case by case\n"));
  EXPECT_THAT(r.out,
              HasSubstr("      --compare string[=\"latest\"]   diff against a saved evaluation ID "
                        "(bare flag: the latest for this unit)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("      --fail-under float            exit non-zero if the best pass rate "
                        "is below this percentage\n"));
}

}  // namespace
}  // namespace kelto::eval
