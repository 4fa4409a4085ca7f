// The models command, run as the real binary, and the fixtures checked
// against an independent GGUF reader.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "gguf_writer.h"
#include "modelscan/gguf.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::modelscan {
namespace {

namespace fs = std::filesystem;
using namespace kelto::modelscan::testing;  // NOLINT
using kelto::testing::RunKelto;
using kelto::testing::TempHome;

// The environment of one isolated run: its own home, no Ollama store of the
// user's, and the nvidia-smi stand-in reporting `gpus` ("name, MiB" lines;
// a blank line for none).
std::map<std::string, std::string> Env(const TempHome& home, const std::string& gpus = " ") {
  // Empty OLLAMA_MODELS and KELTOVAN_MODEL_DIRS keep the user's stores out. PATH puts the fakes
  // folder first, so its nvidia-smi is found before any real one.
  return {{"KELTOVAN_HOME", home.Join("kelto")},
          {"HOME", home.Join("user")},
          {"OLLAMA_MODELS", ""},
          {"KELTOVAN_MODEL_DIRS", ""},
          {"PATH", kelto::testing::FakesDir() + ":" + base::Getenv("PATH")},
          {"KELTO_FAKE_NVIDIA_SMI_ROWS", gpus}};
}

std::string Line(const std::string& ref, const std::string& params, const std::string& quant,
                 double gb, const std::string& fit) {
  // Columns: ref padded to 44, parameters to 6, quantization to 8, size in GB with one decimal in
  // a field of 6, then the fit text.
  return fmt::format("  {:<44} {:<6} {:<8} {:6.1f} GB  {}\n", ref, params, quant, gb, fit);
}

// A folder of fixtures: shards, an upper-case extension, a projector, a
// broken file and several architectures.
struct Fixtures {
  TempHome dir;
  // Created inside dir's temporary home, so every fixture is removed with it.
  std::string d = dir.Join("models");
  Fixtures() {
    // Two shards of one split model; only the first shard is expected in listings.
    ModelHeader({.arch = "llama", .name = "Llama Split", .size_label = "70B"})
        .Write(d + "/llama-70b-00001-of-00002.gguf");
    ModelHeader({.arch = "llama", .name = "Llama Split", .size_label = "70B"})
        .Write(d + "/llama-70b-00002-of-00002.gguf");
    // An upper-case extension that must still be found. The tests expect file type 7 to show as
    // Q8_0.
    ModelHeader({.arch = "qwen2", .name = "Qwen Upper", .size_label = "0.5B", .file_type = 7})
        .Write(d + "/QWEN.GGUF");
    // A projector: folder listings are expected to leave it out.
    ModelHeader({.arch = "clip", .name = "Vision Projector", .file_type = 1})
        .Write(d + "/mmproj-f16.gguf");
    ModelHeader({.arch = "gemma2", .name = "Gemma", .size_label = "2B", .file_type = 1})
        .Write(d + "/vendor/gemma/gemma-2b.gguf");
    // Name, size label and file type are all omitted, giving a model with blank parameter and
    // quantization columns.
    ModelHeader({.arch = "phi3", .name = "", .size_label = "", .file_type = -1, .chat = false})
        .Write(d + "/phi.gguf");
    // Only the magic and one byte of the version, so reading stops with an unexpected end of file.
    kelto::testing::WriteTestFile(d + "/truncated.gguf", "GGUF\x03");
  }
  std::string Path(const std::string& rel) const { return d + "/" + rel; }
};

TEST(ModelsCmd, ListsFolderModels) {
  Fixtures fx;
  // One small GPU: everything is tiny, so the GPU fits.
  auto r = RunKelto({"models", "--dir", fx.d}, Env(fx.dir, "Small GPU, 1000"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // File size in GB, dividing bytes by 2^30, to match the size column.
  auto gb = [&](const std::string& rel) {
    return static_cast<double>(fs::file_size(fx.Path(rel))) / 1073741824.0;
  };
  // The expected output has readable models in byte order of path (upper-case Q sorts first), the
  // unreadable file last, the second shard and the projector absent.
  EXPECT_EQ(r.out, Line(fx.Path("QWEN.GGUF"), "0.5B", "Q8_0", gb("QWEN.GGUF"), "gpu: fits") +
                       Line(fx.Path("llama-70b-00001-of-00002.gguf"), "70B", "Q4_K_M",
                            gb("llama-70b-00001-of-00002.gguf"), "gpu: fits") +
                       Line(fx.Path("phi.gguf"), "", "", gb("phi.gguf"), "gpu: fits") +
                       Line(fx.Path("vendor/gemma/gemma-2b.gguf"), "2B", "F16",
                            gb("vendor/gemma/gemma-2b.gguf"), "gpu: fits") +
                       fmt::format("  {:<44} unreadable: unexpected end of file\n",
                                   fx.Path("truncated.gguf")));
}

TEST(ModelsCmd, BestVerdictSummary) {
  // A tiny model needs 640 MiB: a GPU of 1000 MiB fits it, one of 700 is
  // tight (the CPU's RAM then fits it), one of 100 is too small.
  TempHome dir;
  ModelHeader({}).Write(dir.Join("m/tiny.gguf"));
  // Each case pairs fake GPU rows with the best verdict expected at the end of the summary line.
  struct Case {
    std::string gpus;
    std::string want;
  } cases[] = {
      {" ", "cpu: fits"},
      {"A, 1000", "gpu: fits"},
      {"A, 700", "cpu: fits"},
      {"A, 100\nB, 1000", "gpu: fits"},
  };
  for (const auto& c : cases) {
    auto r = RunKelto({"models", "--dir", dir.Join("m")}, Env(dir, c.gpus));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("  " + c.want + "\n")) << c.gpus << ": " << r.out;
  }
  // The JSON keeps every device's verdict, not just the best: both GPUs in the order given, then
  // the CPU.
  auto r = RunKelto({"models", "--dir", dir.Join("m"), "--json"}, Env(dir, "A, 700\nB, 100"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  const auto& fit = (*doc)["models"][0]["fit"];
  ASSERT_EQ(fit.size(), 3u);
  EXPECT_EQ(fit[0]["verdict"], "tight");
  EXPECT_EQ(fit[1]["verdict"], "too_large");
  EXPECT_EQ(fit[2]["device"], "cpu");
}

TEST(ModelsCmd, WorkedExampleInJSON) {
  // 32 layers, 32 heads, 8 key/value heads, embedding 4096, context 131072
  // and 4,920,000,000 bytes (sparse): 4,692 MiB of weights, 512 of cache and
  // 512 of overhead at 4096 tokens.
  TempHome dir;
  ModelHeader({.arch = "llama",
               .name = "Llama 3.1 8B",
               .size_label = "8B",
               .context = 131072,
               .layers = 32,
               .embedding = 4096,
               .heads = 32,
               .kv_heads = 8})
      .Write(dir.Join("m/llama-8b.gguf"));
  // Grows the file without writing data, so the size used for weights is 4,920,000,000 bytes while
  // the header stays real.
  fs::resize_file(dir.Join("m/llama-8b.gguf"), 4920000000);

  auto r = RunKelto({"models", "--json", "--dir", dir.Join("m")},
                    Env(dir, "GPU 8G, 8192\nGPU 6G, 6144\nGPU 5G, 5000"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // Exactly two top-level keys, with hardware first.
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ(doc->begin().key(), "hardware");
  // Three fake GPUs plus the CPU.
  EXPECT_EQ((*doc)["hardware"]["devices"].size(), 4u);
  const auto& models = (*doc)["models"];
  ASSERT_EQ(models.size(), 1u);
  const auto& m = models[0];
  EXPECT_EQ(m["ref"], dir.Join("m/llama-8b.gguf"));
  EXPECT_EQ(m["origin"], "folder");
  EXPECT_EQ(m["name"], "Llama 3.1 8B");
  EXPECT_EQ(m["size_bytes"], 4920000000);
  EXPECT_EQ(m["architecture"], "llama");
  EXPECT_EQ(m["parameters"], "8B");
  EXPECT_EQ(m["quantization"], "Q4_K_M");
  EXPECT_EQ(m["context_length"], 131072);
  EXPECT_EQ(m["chat"], true);
  EXPECT_FALSE(m.contains("moe"));
  const auto& fit = m["fit"];
  ASSERT_EQ(fit.size(), 4u);
  // With a need of 5716 MiB (4692 + 512 + 512, since 4,920,000,000 / 1,048,576 ≈ 4692.08), 8192
  // MiB fits, 6144 is tight and 5000 is too small.
  const std::pair<int, const char*> want[] = {{8192, "fits"}, {6144, "tight"}, {5000, "too_large"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fit[i]["device"], "gpu");
    EXPECT_EQ(fit[i]["memory_mb"], want[i].first);
    EXPECT_EQ(fit[i]["need_mb"], 5716);
    EXPECT_EQ(fit[i]["verdict"], want[i].second);
  }
  EXPECT_EQ(fit[3]["device"], "cpu");

  // A larger context asks for more cache; 0 means 4096.
  r = RunKelto({"models", "--json", "--context", "8192", "--dir", dir.Join("m")}, Env(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  // Doubling the context from 4096 to 8192 doubles the cache from 512 to 1024 MiB, while weights
  // and overhead stay the same: 6228.
  EXPECT_EQ((*base::ParseJSON(r.out))["models"][0]["fit"][0]["need_mb"], 4692 + 1024 + 512);
  r = RunKelto({"models", "--json", "--context", "0", "--dir", dir.Join("m")}, Env(dir));
  // Context 0 gives the same need as the default 4096.
  EXPECT_EQ((*base::ParseJSON(r.out))["models"][0]["fit"][0]["need_mb"], 5716);
}

TEST(ModelsCmd, NothingFound) {
  TempHome dir;
  auto r = RunKelto({"models", "--dir", dir.Join("missing")}, Env(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No local models found.\n"
            "KeltoVan can reuse models from Ollama, or download from Hugging Face:\n"
            "  source: hf:bartowski/Llama-3.2-1B-Instruct-GGUF/Llama-3.2-1B-Instruct-Q4_K_M.gguf\n"
            "Add a folder of .gguf files with --dir.\n");
  // With no --dir and empty stores, the JSON form still reports hardware and an empty models
  // array.
  r = RunKelto({"models", "--json"}, Env(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["hardware"].is_object());
  EXPECT_TRUE(r.out.ends_with("  \"models\": []\n}\n")) << r.out;
}

// The refs of a `models --json` run.
std::vector<std::string> JSONRefs(const kelto::testing::CmdResult& r) {
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value. A
  // failed parse gives an empty list.
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  EXPECT_TRUE(doc) << r.out;
  std::vector<std::string> refs;
  if (doc) {
    for (const auto& m : (*doc)["models"]) refs.push_back(m["ref"]);
  }
  return refs;
}

TEST(ModelsCmd, FolderOrderAndEnvironment) {
  TempHome dir;
  // A folder named "x,y" checks that a comma inside a --dir value does not split it.
  for (const char* f : {"a", "b", "c", "d", "x,y"}) {
    ModelHeader({}).Write(dir.Join(fmt::format("{}/{}.gguf", f, f)));
  }
  // --dir values in order (a value with a comma is one folder, a folder
  // named twice is searched once), then KELTOVAN_MODEL_DIRS split at ":".
  auto env = Env(dir);
  // The empty element between the two colons must be skipped, not read as a folder.
  env["KELTOVAN_MODEL_DIRS"] = dir.Join("c") + "::" + dir.Join("d");
  // --dir order is b, a, x,y, b, yet the expected refs come out in byte order of path, with b
  // listed once.
  EXPECT_EQ(
      JSONRefs(RunKelto({"models", "--json", "--dir", dir.Join("b"), "--dir", dir.Join("a"),
                         "--dir", dir.Join("x,y"), "--dir", dir.Join("b")},
                        env)),
      (std::vector<std::string>{dir.Join("a/a.gguf"), dir.Join("b/b.gguf"), dir.Join("c/c.gguf"),
                                dir.Join("d/d.gguf"), dir.Join("x,y/x,y.gguf")}));

  // The folder searched first decides which path stands for a shared file.
  fs::create_symlink(dir.Join("a/a.gguf"), dir.Join("c/link.gguf"));
  env["KELTOVAN_MODEL_DIRS"] = dir.Join("c");
  // Without --dir, only c is searched, so the link itself is listed.
  EXPECT_EQ(JSONRefs(RunKelto({"models", "--json"}, env)),
            (std::vector<std::string>{dir.Join("c/c.gguf"), dir.Join("c/link.gguf")}));
  // With a searched first, a/a.gguf stands for the file and the link in c is dropped.
  EXPECT_EQ(JSONRefs(RunKelto({"models", "--json", "--dir", dir.Join("a")}, env)),
            (std::vector<std::string>{dir.Join("a/a.gguf"), dir.Join("c/c.gguf")}));
}

TEST(ModelsCmd, OllamaModelReachedTwiceIsListedOnce) {
  TempHome dir;
  const std::string root = dir.Join("ollama");
  // The header has no size label, so the 7.6B parameter count must come from Ollama's config blob.
  std::string weights = ModelHeader({.arch = "qwen2", .name = "Qwen", .size_label = ""}).Bytes();
  std::string config = R"({"file_type":"Q4_K_M","model_type":"7.6B"})";
  std::string wd = crypto::DigestOf(weights)->str(), cd = crypto::DigestOf(config)->str();
  // Blob names use the digest without its 7-character "sha256:" prefix.
  auto blob = [&](const std::string& d) { return root + "/blobs/sha256-" + d.substr(7); };
  kelto::testing::WriteTestFile(blob(wd), weights);
  kelto::testing::WriteTestFile(blob(cd), config);
  kelto::testing::WriteTestFile(
      root + "/manifests/registry.ollama.ai/library/qwen2.5/7b",
      fmt::format(
          R"({{"schemaVersion":2,"config":{{"digest":"{}"}},"layers":[)"
          R"({{"mediaType":"application/vnd.ollama.image.model","digest":"{}","size":{}}}]}})",
          cd, wd, weights.size()));
  fs::create_directories(dir.Join("m"));
  // The folder reaches the same weights through a link, which must not give a second entry.
  fs::create_symlink(blob(wd), dir.Join("m/qwen.gguf"));
  auto env = Env(dir);
  env["OLLAMA_MODELS"] = root;

  auto r = RunKelto({"models", "--dir", dir.Join("m")}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the Ollama ref is expected. With no GPU in the default environment the verdict is CPU.
  EXPECT_EQ(r.out, Line("ollama:qwen2.5:7b", "7.6B", "Q4_K_M",
                        static_cast<double>(weights.size()) / 1073741824.0, "cpu: fits"));
}

TEST(ModelsCmd, Errors) {
  TempHome dir;
  auto env = Env(dir);
  kelto::testing::WriteTestFile(dir.Join("file"), "x");
  // A home path under a regular file cannot be created, so the command must fail with status 1,
  // print nothing on stdout and a kelto-prefixed error.
  env["KELTOVAN_HOME"] = dir.Join("file/home");
  auto r = RunKelto({"models"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kelto: ")) << r.err;

  // A stray positional argument is an unknown subcommand.
  r = RunKelto({"models", "extra"}, Env(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: unknown command \"extra\" for \"kelto models\"\n");
}

TEST(ModelsCmd, HelpNamesThePathListSeparator) {
  auto r = RunKelto({"models", "--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("you name with --dir (or KELTOVAN_MODEL_DIRS, a :-separated list).\n"),
            std::string::npos)
      << r.out;
}

// The fixtures writer and our reader agree with an independent reader
// (@huggingface/gguf, installed under tests/node) on architecture, name,
// context length and file type.
TEST(IndependentReader, AgreesOnFixtures) {
  Fixtures fx;
  std::vector<std::string> files = {fx.Path("llama-70b-00001-of-00002.gguf"), fx.Path("QWEN.GGUF"),
                                    fx.Path("mmproj-f16.gguf"),
                                    fx.Path("vendor/gemma/gemma-2b.gguf"), fx.Path("phi.gguf")};
  // Version 2 with a 64-bit context and an 8-bit file type, checking that both readers accept
  // integer widths other than 32.
  GGUFWriter(2)
      .String("general.architecture", "qwen2moe")
      .String("general.name", "MoE v2")
      .Uint("qwen2moe.context_length", kU64, 32768)
      .Uint("general.file_type", kU8, 18)
      .Uint("qwen2moe.expert_count", kU32, 60)
      .Write(fx.Path("moe-v2.gguf"));
  files.push_back(fx.Path("moe-v2.gguf"));

  platform::SpawnOptions opts;
  // Argument order: the script, the folder holding its node packages, then one file per argument.
  opts.argv = {"node", std::string(KELTO_TEST_DATA) + "/independent_reader.mjs",
               std::string(KELTO_SOURCE_DIR) + "/tests/node"};
  opts.argv.insert(opts.argv.end(), files.begin(), files.end());
  auto out = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(out) << "node is needed for this test: " << out.error().message();
  ASSERT_TRUE(out->status.Success())
      << out->err << "\n(install the test packages: cd tests/node && npm ci)";
  // One JSON line per file is expected, each naming the file it describes.
  auto lines = base::Split(base::TrimSpace(out->out), "\n");
  ASSERT_EQ(lines.size(), files.size()) << out->out;
  for (const auto& line : lines) {
    auto theirs = base::ParseJSON(line);
    ASSERT_TRUE(theirs) << line;
    std::string file = (*theirs)["file"];
    auto ours = ReadHeader(file);
    ASSERT_TRUE(ours) << file << ": " << ours.error().message();
    EXPECT_EQ((*theirs)["architecture"], ours->architecture) << file;
    // A missing name or file type must be null on their side and empty or absent on ours. phi.gguf
    // has neither.
    if (ours->name.empty()) {
      EXPECT_TRUE((*theirs)["name"].is_null()) << file;
    } else {
      EXPECT_EQ((*theirs)["name"], ours->name) << file;
    }
    EXPECT_EQ((*theirs)["context_length"], ours->context) << file;
    if (ours->has_file_type) {
      EXPECT_EQ((*theirs)["file_type"], ours->file_type) << file;
    } else {
      EXPECT_TRUE((*theirs)["file_type"].is_null()) << file;
    }
  }
}

}  // namespace
}  // namespace kelto::modelscan
