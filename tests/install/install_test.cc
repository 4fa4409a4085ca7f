// Install plans and `kelto install`: the plan's checks and their order, the
// tested configuration's arithmetic, refused secrets, and an install that
// runs a unit's acceptance suite on the real llama.cpp.

#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "testing/testing.h"

namespace kelto::install {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// A linux amd64 host with `ram_mb` of RAM; the optional 8192 MB NVIDIA GPU is listed before the
// CPU device.
hardware::Report Host(int64_t ram_mb, bool gpu = false) {
  hardware::Report r{.os = "linux", .arch = "amd64", .total_ram_mb = ram_mb};
  if (gpu) r.devices.push_back({.device_class = "gpu", .vendor = "nvidia", .memory_mb = 8192});
  r.devices.push_back({.device_class = "cpu", .vendor = "generic"});
  return r;
}

// One llama.cpp engine that runs only on the CPU and takes a model file, so a preference for gpu
// cannot be met.
std::vector<engine::Capability> LlamaOnCpu() {
  return {
      {.backend = "llama.cpp", .available = true, .devices = {"cpu"}, .accepts_model_path = true}};
}

// A chat unit with a single model "main"; `prefer` gives the device order to try.
manifest::Manifest ChatManifest(double min_memory_gb, std::vector<std::string> prefer) {
  manifest::Manifest m;
  m.entrypoint.type = "chat";
  m.models.push_back({.id = "main", .source = "m.gguf"});
  m.hardware.min_memory_gb = min_memory_gb;
  for (auto& p : prefer) m.hardware.prefer.push_back(p);
  return m;
}

// The expected memory figures fit MiB of weights times 1.2 plus 512, truncated: 2048 × 1.2 + 512 =
// 2969.6 → 2969, and 20480 × 1.2 + 512 = 25088. A declared 4 GB minimum of 4096 MB outweighs 100
// bytes of weights. A need above the host's 16384 MB still gives a configuration, with the
// shortfall in the reason.
TEST(ConfigurationFor, MemoryAndChoice) {
  struct Case {
    const char* name;
    int64_t bytes;
    double min_gb;
    std::vector<std::string> prefer;
    int64_t want_required;
    std::string want_device;
    std::string want_reason_start;
  } cases[] = {
      {"2 GiB of weights", 2 * kGiB, 0, {"cpu"}, 2969, "cpu", "llama.cpp/cpu has 16384 MB"},
      {"five billion bytes", 5'000'000'000, 0, {"cpu"}, 6234, "cpu", "llama.cpp/cpu has"},
      {"a declared minimum", 100, 4, {"cpu"}, 4096, "cpu", "llama.cpp/cpu has"},
      {"no GPU here",
       2 * kGiB,
       0,
       {"gpu", "cpu"},
       2969,
       "cpu",
       "GPU is unavailable. llama.cpp/cpu"},
      {"nothing preferred", 2 * kGiB, 0, {}, 2969, "cpu", "Use llama.cpp/CPU with context 4096"},
      {"too big for the CPU",
       20 * kGiB,
       0,
       {"cpu"},
       25088,
       "cpu",
       "CPU has 16384 MB but needs about 25088 MB. Use llama.cpp/CPU"},
  };
  for (const Case& c : cases) {
    auto config =
        ConfigurationFor(ChatManifest(c.min_gb, c.prefer), Host(16384), LlamaOnCpu(), c.bytes);
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config->memory_required_mb, c.want_required) << c.name;
    EXPECT_EQ(config->device, c.want_device) << c.name;
    EXPECT_THAT(config->reason, StartsWith(c.want_reason_start)) << c.name;
    EXPECT_EQ(config->context, 4096) << c.name;
  }
  manifest::Manifest script = ChatManifest(0, {"cpu"});
  script.entrypoint.type = "script";
  // A script entrypoint gets no tested configuration.
  EXPECT_FALSE(ConfigurationFor(script, Host(16384), LlamaOnCpu(), kGiB));
  // A size of 0 means unknown: nothing is required, and the reason says so.
  auto unknown = ConfigurationFor(ChatManifest(0, {"cpu"}), Host(16384), LlamaOnCpu(), 0);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->memory_required_mb, 0);
  EXPECT_THAT(unknown->reason, StartsWith("The model origin did not provide a size."));
}

// Only a path starting with "./" is rebased onto the unit's folder; empty, absolute and
// scheme-prefixed sources are returned as given.
TEST(SourceForStore, OnlyRelativePathsMove) {
  EXPECT_EQ(SourceForStore("./weights/m.gguf", "/units/a"), "/units/a/weights/m.gguf");
  for (const char* same : {"", "/abs/m.gguf", "hf:o/r/m.gguf", "ollama:x:1", "https://h/m.gguf"}) {
    EXPECT_EQ(SourceForStore(same, "/units/a"), same);
  }
}

TEST(GateFailure, Reasons) {
  EXPECT_EQ(GateFailure(std::nullopt), "the acceptance tests did not run");
  // Gate reasons are joined with "; "; with no gate, the failing case's detail is the reason.
  EXPECT_EQ(GateFailure(Tests{.status = "passed"}), "");
  EXPECT_EQ(GateFailure(Tests{.status = "skipped"}), "the acceptance tests did not run");
  Tests gated{.status = "failed", .gate = eval::Verdict{.reasons = {"a", "b"}}};
  EXPECT_EQ(GateFailure(gated), "a; b");
  Tests setup{.status = "failed",
              .cases = {{.name = "setup", .status = "failed", .detail = "boom"}}};
  EXPECT_EQ(GateFailure(setup), "boom");

  Tests mixed{.suite = "s",
              .status = "passed",
              .passed = 1,
              .failed = 2,
              .cases = {{"a", "pass", ""}, {"b", "flaky", ""}, {"c", "error", "x"}},
              .gate = eval::Verdict{.passed = true, .min_passed = 1}};
  // Every case whose status is not "pass" lands in failed, "flaky" included, while gate_passed
  // follows the gate's verdict even with two failures.
  hub::LocalEvaluation e = HubEvaluation(mixed, "sha256:ab", "llama.cpp b1");
  EXPECT_EQ(e.total, 3);
  EXPECT_TRUE(e.gate_passed);
  EXPECT_EQ(e.failed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(e.runtime, "llama.cpp b1");
}

// Lines go out under the stage "tests" with whitespace runs collapsed; done comes from a leading
// "[n/total]" and is capped at the total, so "[3/2]" reports 2/2, and other lines repeat the last
// count.
TEST(TestsProgress, CountsCaseLines) {
  std::vector<std::string> seen;
  auto log = TestsProgress(
      2, [&](std::string_view stage, std::string_view msg, int64_t done, int64_t total) {
        seen.push_back(fmt::format("{} {} {}/{}", stage, msg, done, total));
      });
  log("  [1/2] first      pass");
  log("note:   something");
  log("  [2/2] second   fail");
  log("  [3/2] extra");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"tests [1/2] first pass 1/2", "tests note: something 1/2",
                                      "tests [2/2] second fail 2/2", "tests [3/2] extra 2/2"}));
}

// Acceptance tests stopped by a signal while a case runs are no verdict on
// the unit: the install fails with the cause, and no report is kept.
TEST(InstallInterruptTest, InterruptedTestsAreNoVerdict) {
  ::kelto::testing::TempHome tmp;
  // Given to kelto as TMPDIR, so its temporary files stay inside this test's folder.
  ASSERT_TRUE(base::MakeDirs(tmp.Join("tmp"), 0700));
  const std::string dir = tmp.Join("slow");
  ::kelto::testing::WriteTestFile(tmp.Join("model.gguf"), "GGUF");
  ::kelto::testing::WriteUnit(dir, "slow", "1.0.0",
                              ::kelto::testing::ChatUnitBody(tmp.Join("model.gguf")));
  ::kelto::testing::WriteTestFile(
      base::JoinPath(dir, "evals/suite.yaml"),
      "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: smoke\ncases:\n"
      "  - name: quick\n    prompt: Say hello.\n    expect: {contains: [hello]}\n"
      "  - name: slow\n    prompt: Take your time.\n    expect: {contains: [done]}\n");
  const std::string fakes = ::kelto::testing::FakesDir();
  // llama-cli comes from FakesDir, llama-server names a path that does not exist, OLLAMA_HOST
  // points at port 9 on loopback, and PATH holds only system folders.
  const std::map<std::string, std::string> env = {
      {"KELTOVAN_HOME", tmp.Join("home")},
      {"KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli")},
      {"KELTOVAN_LLAMA_SERVER", "/nonexistent/llama-server"},
      {"OLLAMA_HOST", "127.0.0.1:9"},
      {"PATH", "/usr/bin:/bin"},
      {"TMPDIR", tmp.Join("tmp")},
      // The second case's answer takes two minutes to come.
      {"KELTO_FAKE_REPLIES",
       R"({"replies":[{"match":"time","text":"done","delay_ms":120000},{"text":"hello"}]})"},
      {"KELTO_FAKE_LOG", tmp.Join("fake.log")}};
  // Runs in the background with stdout and stderr going to files, so the test can signal it
  // mid-run.
  auto child = ::kelto::testing::StartKelto({"install", dir, "--yes"}, env, tmp.Join("out"),
                                            tmp.Join("err"));
  ASSERT_TRUE(child) << child.error().message();
  // The log shows the slow case's prompt once it has been sent, so the interrupt lands while that
  // case is waiting for its answer.
  const bool asked = ::kelto::testing::WaitUntil([&] {
    return base::Contains(base::ReadFileLimited(tmp.Join("fake.log"), 1 << 20).value_or(""),
                          "Take your time.");
  });
  ASSERT_TRUE(asked) << ::kelto::testing::ReadTestFile(tmp.Join("err"));
  child->Signal(SIGINT);
  auto status = child->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "install did not end";
  EXPECT_EQ(status->code, 1);
  EXPECT_THAT(::kelto::testing::ReadTestFile(tmp.Join("err")),
              ::testing::EndsWith("\nkelto: evaluation interrupted: context canceled\n"));
  EXPECT_THAT(::kelto::testing::ReadTestFile(tmp.Join("out")),
              Not(HasSubstr("Acceptance tests: failed")));
  // A missing evals folder counts as empty, so either way no report was written.
  EXPECT_EQ(base::ReadDirNamesIfAny(tmp.Join("home/evals")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{});
}

// `kelto install` against a home of its own, on the real llama.cpp.
class InstallCmdTest : public ::testing::Test {
 protected:
  // The test fails rather than skips when no llama.cpp build or tiny model is found.
  void SetUp() override {
    bin_ = ::kelto::testing::PeerLlamaBin();
    model_ = ::kelto::testing::PeerTinyModel();
    ASSERT_FALSE(bin_.empty() || model_.empty());
  }

  // One llama thread; Ollama's models go to a folder in this test's home.
  std::map<std::string, std::string> Env() const {
    return {{"KELTOVAN_HOME", home_.Join("home")},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(bin_, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin_, "llama-server")},
            {"LLAMA_ARG_THREADS", "1"},
            {"OLLAMA_HOST", "127.0.0.1:9"},
            {"OLLAMA_MODELS", home_.Join("ollama")}};
  }

  // A chat unit on `source` declaring the secret API_KEY, with a suite of
  // one case that `expect` judges.
  std::string Unit(const std::string& name, const std::string& source, const std::string& expect) {
    // The unit declares API_KEY as required, so every install of it plans a secret check.
    std::string dir = home_.Join(name);
    ::kelto::testing::WriteUnit(dir, name, "1.0.0",
                                ::kelto::testing::ChatUnitBody(source) +
                                    "secrets:\n  - name: API_KEY\n    required: true\n");
    ::kelto::testing::WriteTestFile(
        base::JoinPath(dir, "evals/suite.yaml"),
        "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: smoke\n"
        "max_tokens: 8\ncases:\n  - name: hello\n    prompt: Say hello.\n"
        "    expect: " +
            expect + "\n");
    return dir;
  }

  ::kelto::testing::TempHome home_;
  std::string bin_;
  std::string model_;
};

TEST_F(InstallCmdTest, PlanAsJsonAppliesNothing) {
  // The newline puts size_bytes into the model entry after the source URL; the URL is never
  // fetched, since the plan is not applied.
  std::string dir =
      Unit("planned", "https://127.0.0.1:9/m.gguf\n    size_bytes: 1048576", "{max_words: 1000}");
  auto r = ::kelto::testing::RunKelto({"install", dir, "--json"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto plan = base::ParseJSON(r.out);
  ASSERT_TRUE(plan) << r.out;
  std::vector<std::string> kinds;
  for (const auto& c : (*plan)["checks"]) kinds.push_back(c["kind"].get<std::string>());
  // Checks come in this order, with the model first and the secret last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"model", "runtime", "hardware", "secret"}));
  EXPECT_EQ((*plan)["checks"][0]["action"], "download_model");
  EXPECT_EQ((*plan)["checks"][0]["size_bytes"], 1048576);
  EXPECT_EQ((*plan)["checks"][3]["command"], "kelto secret set planned API_KEY --stdin");
  EXPECT_EQ((*plan)["acceptance_tests"]["status"], "pending");
  EXPECT_EQ((*plan)["acceptance_tests"]["cases"][0]["name"], "hello");
  EXPECT_EQ((*plan)["complete"], false);
  auto blobs = base::ReadDirNames(home_.Join("home/blobs/sha256"));
  // A missing or empty blob folder means nothing was downloaded.
  EXPECT_TRUE(!blobs || blobs->empty());

  // Answering "n" pauses the install; this still exits 0.
  auto text = ::kelto::testing::RunKelto({"install", dir}, Env(), "n\n");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out,
              StartsWith("Installation plan for planned:1.0.0\n"
                         "  ! model    Download https://127.0.0.1:9/m.gguf (1.0 MB)\n"
                         "             The model is not present on this machine.\n"
                         "  \u2713 runtime  Compatible inference runtime is installed\n"));
  EXPECT_THAT(text.out, HasSubstr("\n  ! secret   Configure secret API_KEY\n"
                                  "             Values are stored in the existing encrypted "
                                  "KeltoVan secret store.\n"
                                  "             Next: kelto secret set planned API_KEY --stdin\n"));
  EXPECT_THAT(text.out, HasSubstr("\nTested configuration: llama.cpp/cpu, context 4096 ("));
  EXPECT_THAT(text.out, HasSubstr("Acceptance tests: pending \u2014 smoke\n"));
  EXPECT_THAT(text.out, HasSubstr("Approve these downloads and installations? [y/N] "
                                  "Installation paused; nothing was downloaded.\n"));
}

// Each bad --secret must fail with exit 1, and `secret list` must then show no API_KEY, so flags
// are checked before anything is stored.
TEST_F(InstallCmdTest, SecretsRefusedBeforeAnythingIsStored) {
  std::string dir = Unit("guarded", model_, "{max_words: 1000}");
  struct Case {
    std::string flag;
    std::string want;
  } cases[] = {
      {"NOPE=x", "kelto: secret NOPE is not declared by guarded:1.0.0\n"},
      {"=x", "kelto: --secret must be KEY=value, got \"=x\"\n"},
      {"X", "kelto: --secret must be KEY=value, got \"X\"\n"},
      {"API_KEY=", "kelto: secret API_KEY cannot be empty\n"},
  };
  for (const Case& c : cases) {
    auto r = ::kelto::testing::RunKelto({"install", dir, "--yes", "--secret", c.flag}, Env());
    EXPECT_EQ(r.status, 1) << c.flag;
    EXPECT_EQ(r.err, c.want) << c.flag;
    auto list = ::kelto::testing::RunKelto({"secret", "list", "guarded"}, Env());
    EXPECT_THAT(list.out, ::testing::Not(HasSubstr("API_KEY"))) << c.flag;
  }
}

TEST_F(InstallCmdTest, TestsRunOnTheRealEngine) {
  std::string dir = Unit("proved", model_, "{max_words: 1000}");
  auto r = ::kelto::testing::RunKelto({"install", dir, "--yes", "--secret", "API_KEY=abc"}, Env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("[secret] Stored API_KEY"));
  EXPECT_THAT(r.err, HasSubstr("[tests] Running smoke\n"));
  EXPECT_THAT(r.out, HasSubstr("Acceptance tests: passed \u2014 smoke (1 passed, 0 failed)\n"
                               "  pass   hello\n"));
  EXPECT_THAT(r.out, HasSubstr("\nInstalled proved:1.0.0; all required checks completed.\n"));
  auto list = ::kelto::testing::RunKelto({"secret", "list", "proved"}, Env());
  EXPECT_THAT(list.out, HasSubstr("API_KEY"));
  auto reports = base::ReadDirNames(home_.Join("home/evals"));
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->size(), 1u);

  // The answer can never equal this text, so the one case fails and the install exits 1.
  std::string failing = Unit("unproved", model_, "{equals: zq-never-said-qz}");
  auto f =
      ::kelto::testing::RunKelto({"install", failing, "--yes", "--secret", "API_KEY=abc"}, Env());
  EXPECT_EQ(f.status, 1) << f.out;
  EXPECT_THAT(f.out, HasSubstr("Acceptance tests: failed \u2014 smoke (0 passed, 1 failed)\n"
                               "  fail   hello: equals"));
  // rfind keeps only the last "kelto: " line of stderr.
  EXPECT_EQ(f.err.substr(f.err.rfind("kelto: ")),
            "kelto: installation needs the actions shown above; complete them and rerun kelto "
            "install " +
                failing + "\n");

  // With --no-tests the failing unit installs: tests are skipped and the plan is complete.
  auto skipped =
      ::kelto::testing::RunKelto({"install", failing, "--no-tests", "--json", "--yes"}, Env());
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  auto plan = base::ParseJSON(skipped.out);
  ASSERT_TRUE(plan) << skipped.out;
  EXPECT_EQ((*plan)["acceptance_tests"]["status"], "skipped");
  EXPECT_EQ((*plan)["complete"], true);
}

TEST_F(InstallCmdTest, OllamaModels) {
  // A registry folder the Ollama stand-in pulls from.
  const std::string weights = "GGUF tiny weights";
  // The registry names blobs "sha256-<hex>", and the manifest's only layer refers to that blob by
  // digest and size; the unit pins the same hex.
  const std::string hex(crypto::DigestOf(weights)->hex());
  std::string registry = home_.Join("registry");
  ::kelto::testing::WriteTestFile(registry + "/blobs/sha256-" + hex, weights);
  ::kelto::testing::WriteTestFile(
      registry + "/manifests/registry.ollama.ai/library/tiny/1",
      fmt::format(R"({{"config":{{"digest":""}},"layers":[{{"mediaType":)"
                  R"("application/vnd.ollama.image.model","digest":"sha256:{}","size":{}}}]}})",
                  hex, weights.size()));
  std::string dir = home_.Join("pulled");
  ::kelto::testing::WriteUnit(
      dir, "pulled", "1.0.0",
      "models:\n  - source: ollama:tiny:1\n    sha256: " + hex + "\nhardware:\n  prefer: [cpu]\n");
  std::string bad = home_.Join("dashed");
  ::kelto::testing::WriteUnit(bad, "dashed", "1.0.0", "models:\n  - source: ollama:-x\n");

  auto env = Env();
  // With no ollama on PATH, the install fails naming the pull to run.
  env["PATH"] = "/usr/bin:/bin";  // no ollama
  auto r = ::kelto::testing::RunKelto({"install", dir, "--yes", "--json"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: ollama:tiny:1 needs Ollama to download it; install the pinned Ollama runtime, "
            "then rerun: ollama pull tiny:1\n");

  env["PATH"] = ::kelto::testing::FakesDir() + ":/usr/bin:/bin";
  env["KELTO_FAKE_OLLAMA_REGISTRY"] = registry;
  env["KELTO_FAKE_LOG"] = home_.Join("ollama.log");
  // The bad name is refused before any ollama process starts, so no log file is created.
  r = ::kelto::testing::RunKelto({"install", bad, "--yes", "--json"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: model source \"ollama:-x\" is not a valid Ollama model name\n");
  EXPECT_FALSE(base::Exists(home_.Join("ollama.log")));

  r = ::kelto::testing::RunKelto({"install", dir, "--yes", "--json"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // stdout must be a single JSON document, since the pull's progress is written to stderr.
  auto plan = base::ParseJSON(r.out);  // one document: the pull's output went to stderr
  ASSERT_TRUE(plan) << r.out;
  EXPECT_EQ((*plan)["checks"][0]["status"], "ready");
  EXPECT_EQ((*plan)["complete"], true);
  EXPECT_THAT(r.err, HasSubstr("pulling manifest\nsuccess\n"));
  EXPECT_THAT(::kelto::testing::ReadTestFile(home_.Join("ollama.log")),
              HasSubstr(R"("args":["pull","tiny:1"])"));

  // Carried out in process, the pull's output goes where the caller says.
  ::kelto::testing::ScopedEnv scoped({{"PATH", env["PATH"]},
                                      {"KELTO_FAKE_OLLAMA_REGISTRY", registry},
                                      {"KELTO_FAKE_LOG", std::nullopt},
                                      {"OLLAMA_HOST", "127.0.0.1:9"},
                                      {"OLLAMA_MODELS", home_.Join("ollama-2")}});
  auto st = store::OpenRoot(home_.Join("home-2"));
  ASSERT_TRUE(st);
  base::StringSink shown;
  // Called in process, the pull's output goes to the given sink rather than stderr.
  auto applied =
      Apply(*base::Context::Background(), *st, dir, {.models = true, .pull_output = &shown});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ((*applied).checks[0].status, "ready");
  EXPECT_THAT(shown.data(), HasSubstr("pulling manifest\nsuccess\n"));
}

TEST_F(InstallCmdTest, NoEngineStopsBeforeAnyModelIsFetched) {
  std::string dir =
      Unit("bare", "https://127.0.0.1:9/m.gguf\n    size_bytes: 1048576", "{max_words: 1000}");
  auto env = Env();
  // Both llama paths name missing files and PATH has no llama.cpp, so no runtime is found.
  env["KELTOVAN_LLAMA_CLI"] = home_.Join("none/llama-cli");
  env["KELTOVAN_LLAMA_SERVER"] = home_.Join("none/llama-server");
  env["PATH"] = "/usr/bin:/bin";
  auto r = ::kelto::testing::RunKelto({"install", dir, "--yes"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("  ! runtime  Install llama.cpp "));
  EXPECT_THAT(r.err, HasSubstr("kelto: refusing to install llama.cpp "));
  // The refusal comes before any model download begins.
  EXPECT_THAT(r.err, Not(HasSubstr("[model]")));
}

TEST_F(InstallCmdTest, McpServersAreInstalled) {
  std::string dir = home_.Join("tooled");
  ::kelto::testing::WriteUnit(
      dir, "tooled", "1.0.0",
      ::kelto::testing::ChatUnitBody(model_) +
          "mcp_servers:\n  everything:\n    source: "
          "npm:@modelcontextprotocol/server-everything@2026.8.31\n"
          "    command: [./node_modules/.bin/mcp-server-everything, stdio]\n");
  // Answering "n" only prints the plan, including the tool check for the pinned npm package.
  auto r = ::kelto::testing::RunKelto({"install", dir}, Env(), "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  ! tool     Install tool everything\n"
                               "             npm:@modelcontextprotocol/server-everything@2026.8.31 "
                               "(pinned)\n             Next: kelto tools install tooled:1.0.0\n"));
  // With --yes the tool is installed and its check is reported as done.
  r = ::kelto::testing::RunKelto({"install", dir, "--yes"}, Env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("[tool] Installing everything\n"));
  EXPECT_THAT(r.out, HasSubstr("  \u2713 tool     everything is installed\n"));
}

}  // namespace
}  // namespace kelto::install
