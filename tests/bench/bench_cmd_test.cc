// The bench commands through the real kelto binary with a temporary home:
// the real llama.cpp on the tiny test model, and stand-ins for a unit's
// candidates.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::bench {
namespace {

using kelto::testing::CmdResult;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Each test owns a temporary folder and every run in it shares one home, so the cache at
// home/cache/benchmarks.json carries over from one run to the next.
class BenchCmdTest : public ::testing::Test {
 protected:
  // Every run gets the same environment: home and TMPDIR inside the temporary folder, the two
  // engine paths given, Ollama pointed at port 9 on loopback, a short PATH, one engine thread, and
  // KELTO_FAKE_LOG where the fake engines record each call.
  std::map<std::string, std::string> Env(const std::string& cli, const std::string& server) const {
    return {{"KELTOVAN_HOME", tmp_.Join("home")},
            {"KELTOVAN_LLAMA_CLI", cli},
            {"KELTOVAN_LLAMA_SERVER", server},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", tmp_.path()},
            {"KELTO_FAKE_LOG", tmp_.Join("fake.log")},
            {"LLAMA_ARG_THREADS", "1"}};
  }
  std::map<std::string, std::string> FakeEnv() const {
    std::string fakes = kelto::testing::FakesDir();
    // The fake llama-cli and llama-server programs from the fakes folder.
    return Env(base::JoinPath(fakes, "llama-cli"), base::JoinPath(fakes, "llama-server"));
  }
  // One log line per fake call; a missing log counts as zero. Reads stop at 1 << 24 bytes, 16 MiB.
  size_t FakeCalls() const {
    auto text = base::ReadRegularFile(tmp_.Join("fake.log"), 1 << 24);
    if (!text) return 0;
    return base::Split(base::TrimSpace(*text), "\n").size();
  }

  // A unit choosing among three local candidates.
  std::string WritePicker() const {
    // Each candidate is a small file holding "GGUF", listed in kelto.yaml by absolute path, so the
    // paths expected in the output are these joined paths.
    std::string unit = tmp_.Join("picker");
    for (const char* name : {"a.gguf", "b.gguf", "c.gguf"}) {
      WriteTestFile(base::JoinPath(unit, name), "GGUF");
    }
    std::string yaml =
        "apiVersion: keltovan-spec/v1\nname: picker\nversion: 1.0.0\nmodels:\n"
        "  - id: brain\n    candidates:\n";
    for (const char* name : {"a.gguf", "b.gguf", "c.gguf"}) {
      yaml += "      - source: " + base::JoinPath(unit, name) + "\n";
    }
    yaml += "entrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n";
    WriteTestFile(base::JoinPath(unit, "kelto.yaml"), yaml);
    return unit;
  }
  // The model paths the one-shot stand-in was given, in order.
  std::vector<std::string> FakeModels() const {
    std::vector<std::string> models;
    auto text = base::ReadRegularFile(tmp_.Join("fake.log"), 1 << 24);
    if (!text) return models;
    // Lines that do not parse or have no argv are skipped; the path after every "-m" is kept in
    // log order.
    for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) {
      auto j = base::ParseJSON(line);
      if (!j || !j->contains("argv")) continue;
      const auto& argv = (*j)["argv"];
      // The bound i + 1 < size keeps argv[i + 1] in range, so a trailing "-m" is ignored.
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-m") models.push_back(argv[i + 1].get<std::string>());
      }
    }
    return models;
  }

  TempHome tmp_;
};

// The rate kelto reports is the one llama.cpp printed for the same run.
TEST_F(BenchCmdTest, RealLlamaReportsTheEnginesOwnRate) {
  // A real llama.cpp build folder and a tiny model; an empty path fails the test rather than
  // skipping it.
  std::string bin = kelto::testing::PeerLlamaBin();
  std::string model = kelto::testing::PeerTinyModel();
  ASSERT_FALSE(bin.empty());
  ASSERT_FALSE(model.empty());
  // A wrapper that keeps a copy of the engine's log. It ends only once the
  // copy is whole, however slowly tee runs on a busy machine. The interrupt
  // that ends the engine's turn reaches the wrapper's whole group, as a
  // terminal's would: tee ignores it.
  std::string wrapper = tmp_.Join("llama-completion");
  // The engine's status is saved before waiting for tee ($! is the process substitution), so the
  // wrapper exits with the engine's status, not tee's.
  WriteTestFile(wrapper, "#!/bin/bash\n\"" + base::JoinPath(bin, "llama-completion") +
                             "\" \"$@\" 2> >(trap '' INT; exec tee -a \"" +
                             tmp_.Join("engine.log") +
                             "\" >&2)\nstatus=$?\nwait $!\nexit $status\n");
  // kelto runs the wrapper as a program, so it must be executable.
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

  // One run of 8 tokens with JSON output; the wrapper replaces llama-completion while the real
  // llama-server is passed as is.
  CmdResult r = RunKelto({"bench", "--model", model, "--runs", "1", "-n", "8", "--json"},
                         Env(wrapper, base::JoinPath(bin, "llama-server")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("benchmarking llama.cpp on CPU (1 runs)…"), std::string::npos) << r.err;
  auto j = base::ParseJSON(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ((*j)["results"].size(), 1u) << r.out;
  const auto& res = (*j)["results"][0];
  EXPECT_EQ(res["backend"], "llama.cpp");
  EXPECT_EQ(res["device"], "cpu");
  EXPECT_EQ((*j)["fastest"], "llama.cpp/cpu");
  EXPECT_EQ((*j)["model"], model);

  // The generation line contains " eval time =" but not "prompt eval"; its rate is the number
  // after the line's last ", ", which stod reads up to the first character that cannot belong to a
  // number. The last such line wins.
  auto log = base::ReadRegularFile(tmp_.Join("engine.log"), 1 << 24);
  ASSERT_TRUE(log);
  double printed = -1;
  for (const auto& line : base::Split(*log, "\n")) {
    if (line.find(" eval time =") == std::string::npos ||
        line.find("prompt eval") != std::string::npos)
      continue;
    size_t open = line.rfind(", ");
    if (open != std::string::npos) printed = std::stod(line.substr(open + 2));
  }
  ASSERT_GT(printed, 0) << *log;
  double got = res["eval_tokens_per_sec"].get<double>();
  // Within 1% of the rate the engine printed.
  EXPECT_NEAR(got, printed, printed * 0.01);
}

TEST_F(BenchCmdTest, UnitCandidatesChosenCachedAndExported) {
  std::string unit = WritePicker();
  // A unit and --model together still succeed and choose among the unit's candidates.
  CmdResult r = RunKelto({"bench", unit, "--model", "ignored.gguf"}, FakeEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Auto-model (profile \"default\", strategy best_eval_score)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  → " + base::JoinPath(unit, "a.gguf")), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("\nSelected " + base::JoinPath(unit, "a.gguf") + " — fastest of 3 candidate(s)"),
      std::string::npos)
      << r.out;
  EXPECT_NE(
      r.err.find("measuring " + base::JoinPath(unit, "b.gguf") + " (no suite; throughput only)…"),
      std::string::npos)
      << r.err;
  // Calls made by a fresh choice; the second choice below must add none.
  size_t calls = FakeCalls();
  EXPECT_GT(calls, 0u);

  // Within the week the second choice makes no generation.
  CmdResult again = RunKelto({"bench", unit, "--json"}, FakeEnv());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(FakeCalls(), calls);
  auto d = base::ParseJSON(again.out);
  ASSERT_TRUE(d) << again.out;
  // considered[1], the second candidate, was answered from the cache.
  EXPECT_EQ((*d)["considered"][1]["cached"], true);
  EXPECT_EQ((*d)["source"], base::JoinPath(unit, "a.gguf"));

  CmdResult show = RunKelto({"bench", "cache", "show"}, FakeEnv());
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("Machine: ")) << show.out;
  EXPECT_NE(show.out.find("picker:1.0.0"), std::string::npos) << show.out;

  CmdResult csv = RunKelto({"bench", "export", "--format", "csv"}, FakeEnv());
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::vector<std::string> rows = base::Split(base::TrimSpace(csv.out), "\n");
  // A header and one row per candidate.
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_TRUE(rows[0].starts_with("machine_id,unit,version,profile,model,")) << rows[0];
  EXPECT_NE(rows[1].find(",picker,1.0.0,default,"), std::string::npos) << rows[1];
  // Zero passed and zero total, matching the "no suite" message above.
  EXPECT_NE(rows[1].find(",0,0,"), std::string::npos) << rows[1];

  // --format is matched exactly: "CSV" is refused with status 1 and quoted in the message.
  CmdResult bad = RunKelto({"bench", "export", "--format", "CSV"}, FakeEnv());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kelto: --format must be json or csv, got \"CSV\"\n");

  std::string cleared =
      "Cleared " + base::JoinPath(tmp_.Join("home"), "cache/benchmarks.json") + "\n";
  // Clearing twice prints the same line both times: a cache already gone is no error.
  for (int i = 0; i < 2; ++i) {
    CmdResult clear = RunKelto({"bench", "cache", "clear"}, FakeEnv());
    ASSERT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.out, cleared);
  }
  CmdResult empty = RunKelto({"bench", "cache", "show", "--json"}, FakeEnv());
  auto ej = base::ParseJSON(empty.out);
  ASSERT_TRUE(ej) << empty.out;
  // An empty cache writes entries as null, not [].
  EXPECT_TRUE((*ej)["entries"].is_null());
  // Nothing temporary is left behind.
  auto names = base::ReadDirNames(tmp_.path());
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_FALSE(n.starts_with("kelto-bench-")) << n;
}

// The cache belongs to the machine: what a choice made under a one-processor
// affinity measured reads the same with and without that affinity, and is
// not measured again.
TEST_F(BenchCmdTest, TheCacheReadsTheSameWhateverTheAffinity) {
  // Finds the first processor in this process's affinity set, for taskset -c to confine kelto to;
  // the loop relies on the set holding at least one.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  const std::vector<std::string> taskset = {"taskset", "-c", std::to_string(first),
                                            kelto::testing::KeltoBin()};
  // args is taken by value and prefixed with the taskset command; the environment is the same as
  // for plain runs.
  auto narrowed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), taskset.begin(), taskset.end());
    return kelto::testing::RunProgram(args, FakeEnv());
  };

  std::string unit = WritePicker();
  CmdResult chosen = narrowed({"bench", unit, "--json"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  const size_t calls = FakeCalls();
  ASSERT_GT(calls, 0u);

  CmdResult plain = RunKelto({"bench", "cache", "show", "--json"}, FakeEnv());
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto cache = base::ParseJSON(plain.out);
  ASSERT_TRUE(cache) << plain.out;
  // One entry per candidate, written by the run under one processor.
  EXPECT_EQ((*cache)["entries"].size(), 3u) << plain.out;
  CmdResult under = narrowed({"bench", "cache", "show", "--json"});
  ASSERT_EQ(under.status, 0) << under.err;
  // Byte-identical JSON with and without the affinity, so the affinity does not enter the machine
  // fingerprint.
  EXPECT_EQ(under.out, plain.out);

  CmdResult again = RunKelto({"bench", unit, "--json"}, FakeEnv());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(FakeCalls(), calls) << "the figures measured under the affinity were reused";
}

// Each candidate's figures are in the cache as soon as they are measured: a
// choice killed outright while it measures the second keeps the first.
TEST_F(BenchCmdTest, AKilledChoiceKeepsWhatItMeasured) {
  std::string unit = WritePicker();
  auto env = FakeEnv();
  // The second candidate's answer waits for a file that never comes.
  env["KELTO_FAKE_REPLIES"] =
      R"({"replies":[{"model":"b.gguf","hold_file":")" + tmp_.Join("never") + R"("}]})";
  // Runs kelto in the background with its output in files, so the test can kill it while it blocks
  // on b.gguf.
  auto child = kelto::testing::StartKelto({"bench", unit}, env, tmp_.Join("bench.out"),
                                          tmp_.Join("bench.err"));
  ASSERT_TRUE(child) << child.error().message();
  const std::string cache = tmp_.Join("home/cache/benchmarks.json");
  // A missing or unparsable cache file, or one without an entries array, gives an empty list.
  auto models = [&] {
    std::vector<std::string> out;
    auto text = base::ReadRegularFile(cache, 1 << 20);
    auto j = text ? base::ParseJSON(*text) : base::Result<base::Json>(base::Json());
    if (j && j->contains("entries") && (*j)["entries"].is_array())
      for (const auto& e : (*j)["entries"]) out.push_back(e["model"].get<std::string>());
    return out;
  };
  // Measuring the second candidate: its engine has been asked.
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    // b.gguf appearing after "-m" in the fake log means its engine has been asked.
    std::vector<std::string> asked = FakeModels();
    return std::find(asked.begin(), asked.end(), base::JoinPath(unit, "b.gguf")) != asked.end();
  })) << kelto::testing::ReadTestFile(tmp_.Join("bench.err"));
  // Killed outright, so the cache holds only what was written before the kill: a.gguf and nothing
  // else.
  child->Kill();
  ASSERT_TRUE(child->Wait());
  EXPECT_EQ(models(), std::vector<std::string>{base::JoinPath(unit, "a.gguf")});

  CmdResult show = RunKelto({"bench", "cache", "show"}, FakeEnv());
  EXPECT_NE(show.out.find(base::JoinPath(unit, "a.gguf")), std::string::npos) << show.out;
}

// A unit of the local store chooses as the folder it was built from, from a
// temporary folder that no way out leaves behind.
TEST_F(BenchCmdTest, StoredUnitChoosesAsItsFolderDoes) {
  std::string unit = WritePicker();
  // build puts the unit in the local store, where bench then finds it as picker:1.0.0.
  CmdResult built = RunKelto({"build", unit}, FakeEnv());
  ASSERT_EQ(built.status, 0) << built.err;
  CmdResult by_ref = RunKelto({"bench", "picker:1.0.0", "--json"}, FakeEnv());
  ASSERT_EQ(by_ref.status, 0) << by_ref.err;
  CmdResult by_dir = RunKelto({"bench", unit, "--json"}, FakeEnv());
  ASSERT_EQ(by_dir.status, 0) << by_dir.err;
  auto ref_decision = base::ParseJSON(by_ref.out);
  auto dir_decision = base::ParseJSON(by_dir.out);
  ASSERT_TRUE(ref_decision && dir_decision) << by_ref.out << by_dir.out;
  EXPECT_EQ((*ref_decision)["source"], base::JoinPath(unit, "a.gguf"));
  EXPECT_EQ((*ref_decision)["source"], (*dir_decision)["source"]);
  // The reference and the folder give the same choice over the same number of candidates.
  EXPECT_EQ((*ref_decision)["considered"].size(), (*dir_decision)["considered"].size());

  // A reference to a unit never built fails with status 1.
  CmdResult missing = RunKelto({"bench", "absent:1.0.0"}, FakeEnv());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("kelto: unit \"absent:1.0.0\" not found locally"))
      << missing.err;
  // Neither the stored unit's run nor the failed one leaves a kelto-bench- folder.
  auto names = base::ReadDirNames(tmp_.path());
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_FALSE(n.starts_with("kelto-bench-")) << n;
}

// Each command must exit with status 1 and exactly the message shown on stderr.
TEST_F(BenchCmdTest, Refusals) {
  std::string direct = tmp_.Join("direct");
  WriteTestFile(base::JoinPath(direct, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: direct\nversion: 2.0.0\nmodels:\n"
                "  - source: tiny.gguf\nentrypoint:\n  system_prompt: Hi.\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bench", direct},
       "kelto: direct:2.0.0 names its model directly (tiny.gguf), so there is nothing to choose "
       "between — `kelto bench --model tiny.gguf` measures that one model's throughput\n"},
      {{"bench"},
       "kelto: --model is required (a .gguf path or ollama:<name>), or name a unit to benchmark "
       "its candidates\n"},
      {{"bench", "a", "b"}, "kelto: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    CmdResult r = RunKelto(c.args, FakeEnv());
    EXPECT_EQ(r.status, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
  }
}

}  // namespace
}  // namespace kelto::bench

namespace kelto::bench {
namespace {

// A run of a unit with candidates measures them (or trusts the cache), says
// which one it chose, and answers with that one.
TEST_F(BenchCmdTest, RunPicksTheChosenCandidate) {
  std::string unit = WritePicker();
  std::string chosen = base::JoinPath(unit, "a.gguf");
  // Unlike bench, run reports the choice on stderr.
  CmdResult r = RunKelto({"run", unit, "-p", "hi"}, FakeEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nAuto-model (profile \"default\", strategy best_eval_score)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nSelected " + chosen + " — fastest of 3 candidate(s)"), std::string::npos)
      << r.err;
  std::vector<std::string> models = FakeModels();
  ASSERT_FALSE(models.empty());
  // The last model given to the fake engine is the one that answered the prompt.
  EXPECT_EQ(models.back(), chosen);

  // The second run trusts the cache: one generation, the answer's.
  size_t before = FakeModels().size();
  CmdResult cached = RunKelto({"run", unit, "-p", "hi", "--json"}, FakeEnv());
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_EQ(cached.err.find("Selected "), std::string::npos) << cached.err;
  models = FakeModels();
  // Exactly one new -m, the answer's: nothing was measured.
  ASSERT_EQ(models.size(), before + 1);
  EXPECT_EQ(models.back(), chosen);

  // --refresh-bench measures again; a cache age of 0 means the default week.
  before = models.size();
  // --cache-ttl 0s is accepted, and more than one new generation shows the candidates were
  // measured again.
  CmdResult fresh =
      RunKelto({"run", unit, "-p", "hi", "--refresh-bench", "--cache-ttl", "0s"}, FakeEnv());
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_GT(FakeModels().size(), before + 1);

  // A duration that does not parse is refused with status 1 and a message starting "kelto:
  // --cache-ttl: ".
  CmdResult bad = RunKelto({"run", unit, "-p", "hi", "--cache-ttl", "soon"}, FakeEnv());
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("kelto: --cache-ttl: ")) << bad.err;
}

}  // namespace
}  // namespace kelto::bench
