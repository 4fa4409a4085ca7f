// The throughput benchmark over scripted backends, and the benchmark cache:
// machine fingerprint, freshness, replacement, foreign files, tables, CSV.

#include "bench/bench.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testing/testing.h"

namespace kelto::bench {
namespace {

using namespace std::chrono_literals;

// A backend whose probe and generation results are scripted.
class ScriptedBackend : public engine::Backend {
 public:
  // No devices makes Probe report the backend unavailable as "not installed"; by_path false makes
  // it refuse model paths.
  ScriptedBackend(std::string name, std::vector<std::string> devices,
                  std::deque<base::Result<engine::Result>> results, bool by_path = true)
      : name_(std::move(name)),
        devices_(std::move(devices)),
        results_(std::move(results)),
        by_path_(by_path) {}
  // Records every request, even past the script's end, then hands out scripted results in order;
  // once they run out each call returns an error.
  base::Result<engine::Result> Generate(const base::Context&, const engine::Request& req) override {
    requests.push_back(req);
    if (results_.empty()) return base::Errorf("no more scripted results");
    auto r = results_.front();
    results_.pop_front();
    return r;
  }
  std::string Name() const override { return name_; }
  engine::Capability Probe() override {
    return {.backend = name_,
            .available = !devices_.empty(),
            .devices = devices_,
            .detail = devices_.empty() ? "not installed" : "",
            .accepts_model_path = by_path_};
  }
  // Public so tests can count and inspect what the benchmark asked for.
  std::vector<engine::Request> requests;

 private:
  std::string name_;
  std::vector<std::string> devices_;
  std::deque<base::Result<engine::Result>> results_;
  bool by_path_;
};

// Eight tokens and a prompt rate ten times the eval rate: Gen(20) gives 20 and 200 tok/s with a 10
// ms load, the figures in the GPU row expected below.
engine::Result Gen(double eval_tps, double load_ms = 10) {
  return {.tokens_out = 8, .prompt_tps = eval_tps * 10, .eval_tps = eval_tps, .load_ms = load_ms};
}

// A Linux amd64 host with four cores and one CPU device.
hardware::Report CpuHost() {
  hardware::Report hw{.os = "linux", .arch = "amd64", .cpu_model = "Test CPU", .cpu_cores = 4};
  hw.devices.push_back({.device_class = "cpu", .vendor = "generic", .name = "Test CPU"});
  return hw;
}

struct Collected {
  std::vector<std::string> lines;
  // The function captures this, so the Collected must outlive every call.
  LogFn Fn() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// The host has only a CPU, so llama.cpp's GPU is skipped though the backend offers it; ollama is
// skipped for running by name, onnxruntime for having no devices.
TEST(RunTest, MedianRunGivesEveryFigureAndSkipsWhatCannotRun) {
  // Two repetitions: the faster one (upper middle); three: the middle one.
  auto cpu = std::make_shared<ScriptedBackend>(
      "llama.cpp", std::vector<std::string>{"gpu", "cpu"},
      std::deque<base::Result<engine::Result>>{Gen(5, 100), Gen(9, 300)});
  auto byname = std::make_shared<ScriptedBackend>(
      "ollama", std::vector<std::string>{"cpu"}, std::deque<base::Result<engine::Result>>{}, false);
  auto missing = std::make_shared<ScriptedBackend>("onnxruntime", std::vector<std::string>{},
                                                   std::deque<base::Result<engine::Result>>{});
  Collected log;
  RunEnvironment env{.detect = CpuHost, .backends = [&] {
                       return engine::Backends{cpu, byname, missing};
                     }};
  // Runs of 5 and 9 tok/s give the upper middle, 9, and that run's load of 300 ms with it: every
  // figure comes from the same run.
  auto report = bench::Run(*base::Context::Background(),
                           {.model_path = "/m/tiny.gguf", .runs = 2, .logf = log.Fn()}, env);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->results.size(), 1u);
  EXPECT_EQ(report->results[0].eval_tps, 9);
  EXPECT_EQ(report->results[0].load_ms, 300);
  EXPECT_EQ(report->fastest, "llama.cpp/cpu");
  EXPECT_EQ(report->speedup_vs_cpu, 1);
  ASSERT_EQ(cpu->requests.size(), 2u);
  // Requests use the default prompt, at most 64 tokens, the CPU device and plain generation, not
  // chat.
  EXPECT_EQ(cpu->requests[0].prompt, kDefaultPrompt);
  EXPECT_EQ(cpu->requests[0].max_tokens, 64);
  EXPECT_EQ(cpu->requests[0].device, "cpu");
  EXPECT_FALSE(cpu->requests[0].chat);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "skip llama.cpp/gpu — backend supports it but no such device detected",
                           "skip ollama — runs models by name, not by path",
                           "skip onnxruntime — not installed",
                           "benchmarking llama.cpp on CPU (2 runs)…",
                           "  9.00 tok/s (median of 2)",
                       }));
  // Only the CPU measured: the speed-up is 1 in JSON and absent from the text.
  base::Json j = ToJson(*report);
  EXPECT_EQ(j["speedup_vs_cpu"], 1);
  // With CPU the only pair measured, the text has no "vs CPU" figure.
  EXPECT_TRUE(report->String().ends_with("\nFastest: llama.cpp/cpu\n")) << report->String();
}

// A generation whose engine lost its timing summary has no figure: it is
// measured again rather than counted as zero.
TEST(RunTest, RunWithoutFiguresIsMeasuredAgain) {
  // A zero rate is no figure: of 0, 7, 0, 9 only 7 and 9 count, four requests give two runs, and
  // the upper middle is 9.
  auto cpu = std::make_shared<ScriptedBackend>(
      "llama.cpp", std::vector<std::string>{"cpu"},
      std::deque<base::Result<engine::Result>>{Gen(0), Gen(7), Gen(0), Gen(9)});
  RunEnvironment env{.detect = CpuHost, .backends = [&] { return engine::Backends{cpu}; }};
  auto report = bench::Run(*base::Context::Background(), {.model_path = "m.gguf", .runs = 2}, env);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->results.size(), 1u);
  EXPECT_EQ(report->results[0].eval_tps, 9);
  EXPECT_EQ(cpu->requests.size(), 4u);
}

// A run that generated no tokens has no speed: once measuring again has not
// helped, its pair failed, and it is never the fastest at 0 tok/s.
TEST(RunTest, ARunThatGeneratesNothingIsAFailedMeasurement) {
  // Zero tokens and a zero rate, the case the message below names.
  const engine::Result nothing{.tokens_out = 0, .eval_tps = 0};
  const std::string why = "it generated no tokens, so there is no speed to measure";
  auto silent = std::make_shared<ScriptedBackend>(
      "llama.cpp", std::vector<std::string>{"cpu"},
      std::deque<base::Result<engine::Result>>{nothing, nothing, nothing, nothing});
  auto slow =
      std::make_shared<ScriptedBackend>("ollama", std::vector<std::string>{"cpu"},
                                        std::deque<base::Result<engine::Result>>{Gen(3), Gen(3)});
  Collected log;
  RunEnvironment env{.detect = CpuHost, .backends = [&] { return engine::Backends{silent, slow}; }};
  auto report = bench::Run(*base::Context::Background(),
                           {.model_path = "m.gguf", .runs = 2, .logf = log.Fn()}, env);
  ASSERT_TRUE(report) << report.error().message();
  // Three requests, not the four scripted: measuring again stops after a bounded number of tries.
  EXPECT_EQ(silent->requests.size(), 3u) << "measured again, `runs` more times at most";
  ASSERT_EQ(report->results.size(), 2u);
  // The measured pair comes first; the failed one follows with the reason as its error.
  EXPECT_EQ(report->results[0].backend, "ollama");
  EXPECT_EQ(report->results[1].error, why);
  EXPECT_EQ(report->fastest, "ollama/cpu");
  EXPECT_EQ(log.lines[1], "  failed: " + why);

  // Alone, it leaves no fastest at all.
  auto alone =
      std::make_shared<ScriptedBackend>("llama.cpp", std::vector<std::string>{"cpu"},
                                        std::deque<base::Result<engine::Result>>{
                                            nothing, nothing, nothing, nothing, nothing, nothing});
  RunEnvironment only{.detect = CpuHost, .backends = [&] { return engine::Backends{alone}; }};
  // Default options; the report still succeeds but has no fastest, in JSON or in text.
  auto none = bench::Run(*base::Context::Background(), {.model_path = "m.gguf"}, only);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(ToJson(*none).contains("fastest"));
  std::string text = none->String();
  EXPECT_NE(text.find("  CPU      llama.cpp      failed: " + why + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Fastest"), std::string::npos) << text;
}

TEST(RunTest, FastestFirstWithSpeedupAndFailedPairsSink) {
  hardware::Report hw = CpuHost();
  // A GPU placed ahead of the CPU in the host's devices.
  hw.devices.insert(hw.devices.begin(), {.device_class = "gpu", .vendor = "nvidia", .name = "G"});
  // With default runs, llama.cpp's CPU takes 4, 2, 3 (median 3) and its GPU 30, 20, 10 (median
  // 20), in the order its devices list them.
  auto a = std::make_shared<ScriptedBackend>(
      "llama.cpp", std::vector<std::string>{"cpu", "gpu"},
      std::deque<base::Result<engine::Result>>{Gen(4), Gen(2), Gen(3), Gen(30), Gen(20), Gen(10)});
  // ollama's second run fails, so the pair fails and its first sample of 1 is dropped.
  auto b = std::make_shared<ScriptedBackend>(
      "ollama", std::vector<std::string>{"cpu"},
      std::deque<base::Result<engine::Result>>{Gen(1), base::Errorf("boom\nmore")});
  RunEnvironment env{.detect = [&] { return hw; },
                     .backends =
                         [&] {
                           return engine::Backends{a, b};
                         }};
  auto report = bench::Run(*base::Context::Background(), {.model_path = "m.gguf"}, env);
  ASSERT_TRUE(report);
  // Fastest first: GPU at 20, CPU at 3, the failed pair last.
  ASSERT_EQ(report->results.size(), 3u);
  EXPECT_EQ(report->results[0].device, "gpu");
  EXPECT_EQ(report->results[0].eval_tps, 20);
  EXPECT_EQ(report->results[1].eval_tps, 3);
  EXPECT_EQ(report->results[2].error, "boom\nmore");
  EXPECT_EQ(report->results[2].eval_tps, 0);  // earlier samples are dropped
  // The GPU's 20 over the CPU pair's 3, printed as 6.67x.
  EXPECT_EQ(report->speedup_vs_cpu, 20.0 / 3);
  std::string text = report->String();
  // A failed pair's row shows only the first line of its error.
  EXPECT_NE(text.find("  CPU      ollama         failed: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  GPU      llama.cpp           20.00     200.00        10\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nFastest: llama.cpp/gpu (6.67x vs CPU)\n")) << text;
}

// A report whose only pair failed still succeeds but has no fastest or speedup keys; with no
// backend at all, Run itself fails.
TEST(RunTest, EveryPairFailedOrNoneUsable) {
  auto a = std::make_shared<ScriptedBackend>(
      "llama.cpp", std::vector<std::string>{"cpu"},
      std::deque<base::Result<engine::Result>>{base::Errorf("exit status 1")});
  RunEnvironment env{.detect = CpuHost, .backends = [&] { return engine::Backends{a}; }};
  auto report = bench::Run(*base::Context::Background(), {.model_path = "m.gguf"}, env);
  ASSERT_TRUE(report);
  base::Json j = ToJson(*report);
  EXPECT_FALSE(j.contains("fastest"));
  EXPECT_FALSE(j.contains("speedup_vs_cpu"));

  RunEnvironment none{.detect = CpuHost, .backends = [&] { return engine::Backends{}; }};
  auto failed = bench::Run(*base::Context::Background(), {.model_path = "m.gguf"}, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "no usable device/backend pair found; run `kelto doctor` for details");
}

TEST(MachineIDTest, WhatEntersTheFingerprint) {
  hardware::Report base = CpuHost();
  base.total_ram_mb = 16000;
  base.cpu_features = {"avx2", "avx"};
  std::string id = MachineID(base);
  EXPECT_TRUE(id.starts_with("sha256:"));
  // "sha256:" is 7 characters, followed by 64 of digest.
  EXPECT_EQ(id.size(), 7u + 64);

  hardware::Report same = base;
  same.cpu_features = {"avx", "avx2"};  // order does not matter
  same.total_ram_mb = 15900;            // rounds to the same GB
  same.devices[0].memory_mb = 99;       // device memory does not enter
  EXPECT_EQ(MachineID(same), id);

  hardware::Report more_ram = base;
  more_ram.total_ram_mb = 17000;
  // 17000 MB differs from 16000 MB in whole gigabytes, so the fingerprint changes.
  EXPECT_NE(MachineID(more_ram), id);
  hardware::Report gpu = base;
  gpu.devices.push_back({.device_class = "gpu", .vendor = "nvidia", .name = "X"});
  EXPECT_NE(MachineID(gpu), id);
}

// An entry for unit u, version 1, profile default, on llama.cpp/cpu at 5 tok/s; only the model,
// time and digest vary.
Entry At(std::string model, base::Time t, std::string digest = "") {
  return {.unit = "u",
          .version = "1",
          .profile = "default",
          .model = std::move(model),
          .device = "cpu",
          .backend = "llama.cpp",
          .tok_per_sec = 5,
          .unit_digest = std::move(digest),
          .timestamp = t};
}

// Lookup takes a key, a digest, a maximum age (0 meaning kFreshFor) and the current time.
TEST(CacheTest, LookupFreshnessDigestsAndNewest) {
  base::Time now = base::Time::FromUnix(1800000000);
  Cache c{.machine_id = "sha256:x"};
  Key key{"u", "1", "default", "m"};
  c.entries.push_back(At("m", now.Add(-kFreshFor)));  // exactly 7 days: stale
  EXPECT_FALSE(c.Lookup(key, "", 0ns, now));
  c.entries[0].timestamp = now.Add(-kFreshFor + 1ns);  // a nanosecond younger
  EXPECT_TRUE(c.Lookup(key, "", 0ns, now));
  // A nonzero maximum age replaces kFreshFor, so an entry just under kFreshFor old fails 1h.
  EXPECT_FALSE(c.Lookup(key, "", 1h, now));  // an explicit maximum age

  Cache d{.machine_id = "sha256:x"};
  d.entries = {At("m", now.Add(-2h), "sha256:a"), At("m", now.Add(-1h), "sha256:b"),
               At("m", now.Add(-3h), "")};
  // With no digest asked, any entry matches and the newest, 1h old, wins.
  EXPECT_EQ(d.Lookup(key, "", 0ns, now)->unit_digest, "sha256:b");  // any digest, newest
  EXPECT_EQ(d.Lookup(key, "sha256:a", 0ns, now)->unit_digest, "sha256:a");
  // An unmatched digest falls back to an entry without a digest.
  EXPECT_EQ(d.Lookup(key, "sha256:c", 0ns, now)->unit_digest, "");  // empty digests match
  // A different version is a different key.
  EXPECT_FALSE(d.Lookup({"u", "2", "default", "m"}, "", 0ns, now));
}

TEST(CacheTest, PutReplacesInPlaceAndFillsScoreAndTime) {
  base::Time now = base::Time::FromUnix(1800000000);
  Cache c;
  c.Put(At("a", base::Time{}), now);
  c.Put(At("b", now), now);
  // Same model as the first Put, so it replaces that entry in its place rather than adding one.
  Entry again = At("a", base::Time{});
  again.device = "gpu";
  again.passed = 7;
  again.total = 10;
  c.Put(again, now.Add(1s));
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].model, "a");
  EXPECT_EQ(c.entries[0].device, "gpu");
  // The score is passed/total as text, and Rate is the same ratio as a percentage: 7 of 10 gives
  // 70.
  EXPECT_EQ(c.entries[0].eval_score, "7/10");
  // An entry given a zero time takes the time passed to Put.
  EXPECT_EQ(c.entries[0].timestamp, now.Add(1s));
  EXPECT_EQ(c.entries[0].Rate(), 70);
  // Newest first: a, at now + 1s, before b, at now.
  EXPECT_EQ(c.Sorted()[0].model, "a");
}

TEST(CacheTest, HumanAges) {
  struct Case {
    base::Duration age;
    std::string want;
  } cases[] = {
      {-5s, "just now"}, {59s, "just now"},        {61s, "1m ago"}, {59min, "59m ago"},
      {61min, "1h ago"}, {23h + 59min, "23h ago"}, {47h, "1d ago"}, {24h * 9, "9d ago"},
  };
  // Under a minute, negative ages included, is "just now"; otherwise the largest whole unit,
  // rounded down: 23h59m gives "23h ago", 47h gives "1d ago".
  for (const auto& c : cases) EXPECT_EQ(HumanAge(c.age), c.want) << c.age.count();
}

TEST(CacheTest, TableNewestFirst) {
  base::Time now = base::Time::FromUnix(1800000000);
  Cache c{.machine_id = "sha256:0123456789abcdef0123"};
  Entry scored = At("tiny.gguf", now.Add(-2h));
  scored.eval_score = "9/10";
  c.entries = {scored, At("ollama:qwen2.5:0.5b", now.Add(-30s))};
  // The machine line keeps the 12 characters after "sha256:"; rows are newest first, an empty
  // score shows as —, and rates have one decimal.
  EXPECT_EQ(c.String(now),
            "Machine: 0123456789ab\n\n"
            "  UNIT  PROFILE  MODEL                TARGET           SCORE      TOK/S  AGE\n"
            "  u:1   default  ollama:qwen2.5:0.5b  llama.cpp/cpu        —        5.0  just now\n"
            "  u:1   default  tiny.gguf            llama.cpp/cpu     9/10        5.0  2h ago\n");
  // An empty cache prints one sentence instead of a table.
  EXPECT_EQ(Cache{}.String(now), "No benchmark results cached for this machine.\n");
}

TEST(CacheTest, CSVQuotingAndColumns) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"", ""},
  };
  // Quoted when the field holds a comma, a quote or a line break, or starts with a space; inner
  // quotes are doubled; an empty field stays empty.
  for (const auto& c : cases) EXPECT_EQ(CSVField(c.in), c.want) << c.in;

  Cache cache{.machine_id = "sha256:m"};
  Entry e = At("models/a,b.gguf", base::Time::FromUnix(1769850300, 123456789));
  // Written to three decimals, 12.34567 as 12.346; the timestamp is written in whole seconds,
  // dropping the nanoseconds.
  e.tok_per_sec = 12.34567;
  e.passed = 3;
  e.total = 4;
  e.model_size_bytes = 99;
  cache.entries = {e};
  EXPECT_EQ(cache.CSV(),
            "machine_id,unit,version,profile,model,backend,device,passed,total,tok_per_sec,"
            "model_size_bytes,timestamp\n"
            "sha256:m,u,1,default,\"models/a,b.gguf\",llama.cpp,cpu,3,4,12.346,99,"
            "2026-01-31T09:05:00Z\n");
}

TEST(CacheFileTest, SaveLoadForeignAndClear) {
  kelto::testing::TempHome home;
  store::Store st{home.path()};
  ASSERT_EQ(CachePath(st), home.Join("cache/benchmarks.json"));
  // Missing file: empty cache with this machine's fingerprint.
  auto empty = LoadCache(st, "sha256:mine");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->machine_id, "sha256:mine");
  EXPECT_TRUE(ToJson(*empty)["entries"].is_null());

  Cache c{.machine_id = "sha256:mine"};
  c.Put(At("m", base::Time::FromUnix(1800000000)));
  ASSERT_TRUE(SaveCache(st, c));
  struct stat sb {};
  ASSERT_EQ(stat(CachePath(st).c_str(), &sb), 0);
  // Saved with mode 0644, leaving no ".tmp" file beside it.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_FALSE(base::Exists(CachePath(st) + ".tmp"));
  auto back = LoadCache(st, "sha256:mine");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0].timestamp, base::Time::FromUnix(1800000000));

  // A fingerprint the caller also takes (an earlier version's for this
  // machine) reads the entries, which then carry the fingerprint asked for.
  auto earlier = LoadCache(st, "sha256:new", {"sha256:mine"});
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->machine_id, "sha256:new");
  EXPECT_EQ(earlier->entries.size(), 1u);

  // Another machine's file reads as empty and stays until the next save.
  auto foreign = LoadCache(st, "sha256:other");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->machine_id, "sha256:other");
  EXPECT_TRUE(foreign->entries.empty());
  EXPECT_TRUE(base::Exists(CachePath(st)));
  // So does a file that does not parse.
  ASSERT_TRUE(base::WriteFile(CachePath(st), "{not json", 0644));
  // Unparsable text also reads as an empty cache rather than an error.
  EXPECT_TRUE(LoadCache(st, "sha256:mine")->entries.empty());

  ASSERT_TRUE(ClearCache(st));
  EXPECT_FALSE(base::Exists(CachePath(st)));
  // Clearing with no file present still succeeds.
  EXPECT_TRUE(ClearCache(st));  // nothing to delete is no error
}

}  // namespace
}  // namespace kelto::bench
