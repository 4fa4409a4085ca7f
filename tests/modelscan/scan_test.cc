/*
 * Tests Scan directly, in process, against a fixed hardware report. Folder scans skip Ollama
 * through ScanFolders. OllamaStore points OLLAMA_MODELS and HOME at a temporary store and restores
 * both on destruction, so store tests neither read nor change the user's store. The cases cover
 * which files count as models, deduplication of files reached by several paths, the per-folder
 * cap, context defaults, the Ollama and download stores, non-regular blobs and cancellation.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "gguf_writer.h"
#include "modelscan/modelscan.h"
#include "testing/testing.h"

namespace kelto::modelscan {
namespace {

namespace fs = std::filesystem;
using namespace kelto::modelscan::testing;  // NOLINT
using kelto::testing::TempHome;

// 16 GiB of RAM, one 8192 MiB GPU and a CPU, so each readable model is expected to get two fit
// entries, GPU then CPU.
hardware::Report TestReport() {
  hardware::Report r;
  r.os = "linux";
  r.arch = "amd64";
  r.total_ram_mb = 16384;
  r.devices = {{"gpu", "nvidia", "GPU", 8192, "nvidia", "llama.cpp/cuda"},
               {"cpu", "intel", "CPU", 0, "", "llama.cpp/cpu"}};
  return r;
}

void WriteModel(const std::string& path, ModelSpec spec = {}) { ModelHeader(spec).Write(path); }

std::vector<std::string> Refs(const std::vector<Model>& models) {
  std::vector<std::string> refs;
  for (const auto& m : models) refs.push_back(m.ref);
  return refs;
}

std::vector<Model> ScanFolders(const std::vector<std::string>& folders, int64_t context = 4096) {
  hardware::Report r = TestReport();
  // Dereferences the result without checking it, so a scan error fails through the dereference
  // rather than through an assertion.
  return *Scan(base::Context(), nullptr, folders, context, &r, Ollama::kSkip);
}

// Points Ollama's store at a temporary folder (and nothing else) while alive.
class OllamaStore {
 public:
  // root_ is initialised from home_, which is declared before it, so home_ already exists here.
  OllamaStore() : root_(home_.Join("ollama")) {
    old_models_ = Save("OLLAMA_MODELS");
    old_home_ = Save("HOME");
    setenv("OLLAMA_MODELS", root_.c_str(), 1);
    setenv("HOME", home_.Join("user").c_str(), 1);
  }
  ~OllamaStore() {
    Restore("OLLAMA_MODELS", old_models_);
    Restore("HOME", old_home_);
  }

  // Adds library/<name>:<tag> whose weights are `gguf` (or a missing blob
  // when empty), with the labels Ollama records in its config blob.
  std::string Add(const std::string& name, const std::string& tag, const std::string& gguf,
                  const std::string& params = "", const std::string& quant = "") {
    // Empty params or quant are still written, as empty labels.
    std::string config = base::ToJSON(base::Json{{"file_type", quant}, {"model_type", params}});
    std::string config_digest = Blob(config);
    std::string weights_digest;
    int64_t size = 0;
    // An empty gguf records a digest whose blob is never written, with size 0, to model a manifest
    // whose weights are gone.
    if (gguf.empty()) {
      weights_digest = "sha256:" + std::string(64, 'a');
    } else {
      weights_digest = Blob(gguf);
      size = static_cast<int64_t>(gguf.size());
    }
    base::Json manifest = {{"schemaVersion", 2},
                           {"config", {{"digest", config_digest}}},
                           {"layers",
                            {{{"mediaType", "application/vnd.ollama.image.model"},
                              {"digest", weights_digest},
                              {"size", size}}}}};
    kelto::testing::WriteTestFile(
        root_ + "/manifests/registry.ollama.ai/library/" + name + "/" + tag,
        base::ToJSON(manifest));
    // The returned path is the weights blob even when that file does not exist.
    return BlobPath(weights_digest);
  }
  std::string BlobPath(const std::string& digest) const {
    // Drops the 7-character "sha256:" prefix, matching how blob files are named in the store.
    return root_ + "/blobs/sha256-" + digest.substr(7);
  }

 private:
  std::string Blob(const std::string& data) {
    std::string digest = crypto::DigestOf(data)->str();
    kelto::testing::WriteTestFile(BlobPath(digest), data);
    return digest;
  }
  // A variable that was unset is remembered as nullopt, so Restore unsets it again instead of
  // leaving it empty.
  static std::optional<std::string> Save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  TempHome home_;
  std::string root_;
  std::optional<std::string> old_models_, old_home_;
};

TEST(Scan, FolderFiles) {
  TempHome dir;
  const std::string d = dir.path();
  WriteModel(d + "/a-00001-of-00003.gguf");
  WriteModel(d + "/a-00002-of-00003.gguf");
  WriteModel(d + "/a-00003-of-00003.gguf");
  WriteModel(d + "/b.GGUF");
  // The shard pattern expects lower-case .gguf, so this name is not treated as a shard and is
  // listed on its own.
  WriteModel(d + "/c-00002-of-00002.GGUF");  // the shard pattern is case-sensitive
  WriteModel(d + "/mmproj-model-f16.gguf", {.arch = "clip", .name = "projector"});
  // Valid content but a .txt name, so it must not be picked up.
  WriteModel(d + "/notes.txt");
  kelto::testing::WriteTestFile(d + "/broken.gguf", "not a model at all");
  // A name stored as a number is ignored: the file name stands in.
  GGUFWriter()
      .String("general.architecture", "mistral")
      .U32("general.name", 3)
      .Write(d + "/sub/Mistral-7B.Q4.gguf");
  // Six levels below the folder are searched, a seventh is not.
  WriteModel(d + "/1/2/3/4/5/6/deep.gguf");
  // Seven levels down, one past the search depth, so it is not listed.
  WriteModel(d + "/1/2/3/4/5/6/7/too-deep.gguf");
  // A directory with a .gguf name must be skipped, not read.
  fs::create_directories(d + "/dir.gguf");

  auto models = ScanFolders({d});
  // Only the first of the three a shards, no projector, text file or deep file; readable models in
  // byte order of path with the broken file last.
  EXPECT_EQ(Refs(models),
            (std::vector<std::string>{d + "/1/2/3/4/5/6/deep.gguf", d + "/a-00001-of-00003.gguf",
                                      d + "/b.GGUF", d + "/c-00002-of-00002.GGUF",
                                      d + "/sub/Mistral-7B.Q4.gguf", d + "/broken.gguf"}));
  const Model& a = models[1];
  EXPECT_EQ(a.origin, "folder");
  EXPECT_EQ(a.path, a.ref);
  EXPECT_EQ(a.name, "Tiny Llama");
  EXPECT_EQ(a.architecture, "llama");
  EXPECT_EQ(a.parameters, "1B");
  EXPECT_EQ(a.quantization, "Q4_K_M");
  EXPECT_EQ(a.context_len, 4096u);
  EXPECT_TRUE(a.chat);
  EXPECT_FALSE(a.moe);
  EXPECT_EQ(a.size_bytes, static_cast<int64_t>(fs::file_size(a.path)));
  ASSERT_EQ(a.fit.size(), 2u);
  EXPECT_EQ(a.fit[0].device, "gpu");
  EXPECT_EQ(a.fit[1].device, "cpu");

  // With the name stored as a number, the name falls back to the file name minus its last
  // extension. The header has no file type, so quantization is blank, yet fit is still computed.
  EXPECT_EQ(models[4].name, "Mistral-7B.Q4");
  EXPECT_EQ(models[4].quantization, "");
  EXPECT_TRUE(models[4].fit.size() == 2);

  const Model& broken = models[5];
  EXPECT_EQ(broken.error, "not a GGUF file");
  EXPECT_EQ(broken.path, d + "/broken.gguf");
  // 18 is the length of "not a model at all"; unreadable files keep their size but get no fit.
  EXPECT_EQ(broken.size_bytes, 18);
  EXPECT_EQ(broken.name, "");
  EXPECT_TRUE(broken.fit.empty());
}

TEST(Scan, EachFileOnceInFolderOrder) {
  TempHome dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  WriteModel(a + "/x.gguf");
  WriteModel(b + "/y.gguf");
  fs::create_symlink(a + "/x.gguf", b + "/link.gguf");
  // A linked folder is not entered.
  fs::create_directory_symlink(a, b + "/linked-dir");

  // a is named twice, the missing folder and the empty string must be tolerated, and a's only file
  // is already reached through b's link.
  auto models = ScanFolders({b, a, a, dir.Join("missing"), ""});
  // b's link comes first and stands for a/x.gguf.
  EXPECT_EQ(Refs(models), (std::vector<std::string>{b + "/link.gguf", b + "/y.gguf"}));
}

TEST(Scan, AtMost2000FilesPerFolder) {
  TempHome dir;
  std::string bytes = ModelHeader({}).Bytes();
  // Zero-padded four-digit names make byte order match numeric order, so the first 2000 kept are
  // m0000 to m1999.
  for (int i = 0; i < 2500; ++i) {
    std::ofstream(dir.Join(fmt::format("m{:04}.gguf", i)), std::ios::binary) << bytes;
  }
  auto models = ScanFolders({dir.path()});
  ASSERT_EQ(models.size(), 2000u);
  EXPECT_EQ(models.front().ref, dir.Join("m0000.gguf"));
  EXPECT_EQ(models.back().ref, dir.Join("m1999.gguf"));
}

TEST(Scan, ContextBelowOneMeans4096) {
  TempHome dir;
  WriteModel(dir.Join("m.gguf"), {.context = 131072});
  auto at_4096 = ScanFolders({dir.path()}, 4096);
  // Zero and negative contexts must both give the need computed at 4096.
  for (int64_t ctx : {0, -5}) {
    auto models = ScanFolders({dir.path()}, ctx);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].fit[0].need_mb, at_4096[0].fit[0].need_mb) << ctx;
  }
  EXPECT_LT(at_4096[0].fit[0].need_mb, ScanFolders({dir.path()}, 8192)[0].fit[0].need_mb);
}

TEST(Scan, OllamaStoreAndFolders) {
  OllamaStore ollama;
  TempHome dir;
  std::string llama = ModelHeader({.size_label = ""}).Bytes();
  std::string projector = ModelHeader({.arch = "clip", .name = "proj"}).Bytes();
  // A header with no size label, so "3.2B" comes from the Ollama record.
  std::string blob = ollama.Add("llama3.2", "latest", llama, "3.2B", "Q4_K_M");
  ollama.Add("llava", "proj", projector);
  // Two manifests whose weights blob is missing; they are still listed, with an error and no path.
  ollama.Add("gone", "latest", "");
  ollama.Add("missing-too", "7b", "");
  // The same weights reached through a folder, directly and by a link.
  fs::create_symlink(blob, dir.Join("via-link.gguf"));
  hardware::Report r = TestReport();

  // The folder holding a link to the blob and the blob folder itself must not add entries beyond
  // the four Ollama refs.
  auto models = *Scan(base::Context(), nullptr, {dir.path(), fs::path(blob).parent_path().string()},
                      4096, &r, Ollama::kInclude);
  EXPECT_EQ(Refs(models),
            (std::vector<std::string>{"ollama:llama3.2:latest", "ollama:llava:proj",
                                      "ollama:gone:latest", "ollama:missing-too:7b"}));
  const Model& m = models[0];
  EXPECT_EQ(m.origin, "ollama");
  EXPECT_EQ(m.name, "llama3.2:latest");
  EXPECT_EQ(m.path, blob);
  EXPECT_EQ(m.parameters, "3.2B");      // from Ollama's record: the header has none
  EXPECT_EQ(m.quantization, "Q4_K_M");  // the header's own
  EXPECT_EQ(m.size_bytes, static_cast<int64_t>(llama.size()));
  // A projector reached through Ollama is listed.
  EXPECT_EQ(models[1].architecture, "clip");
  // Entries with missing blobs have no path, a non-empty error and no fit.
  for (int i : {2, 3}) {
    EXPECT_EQ(models[i].origin, "ollama");
    EXPECT_EQ(models[i].path, "");
    EXPECT_NE(models[i].error, "");
    EXPECT_TRUE(models[i].fit.empty());
  }
  EXPECT_EQ(models[2].name, "gone:latest");

  // Skipped on request.
  EXPECT_TRUE(Scan(base::Context(), nullptr, {}, 4096, &r, Ollama::kSkip)->empty());
}

TEST(Scan, StoreDownloads) {
  // Points OLLAMA_MODELS at an empty temporary store, so kInclude adds no Ollama entries.
  OllamaStore no_ollama;
  TempHome home;
  store::Store st{home.path()};
  std::string named = ModelHeader({.name = "Named Model"}).Bytes();
  std::string unnamed = ModelHeader({.name = ""}).Bytes();
  auto blob = [&](const std::string& data) {
    std::string digest = crypto::DigestOf(data)->str();
    kelto::testing::WriteTestFile(st.BlobPath(*base::Digest::Parse(digest)), data);
    return digest;
  };
  // Maps each download ref to its digest. The third digest has no blob written.
  base::Json record = {
      {"hf:org/repo/named.gguf", blob(named)},
      {"https://example.com/models/unnamed.gguf", blob(unnamed)},
      {"hf:org/repo/gone.gguf", "sha256:" + std::string(64, 'b')},
  };
  kelto::testing::WriteTestFile(st.DownloadsPath(), base::ToJSON(record));
  hardware::Report r = TestReport();

  auto models = *Scan(base::Context(), &st, {st.BlobsDir()}, 4096, &r, Ollama::kInclude);
  // The download whose blob is missing is expected to be dropped, unlike a missing Ollama blob.
  EXPECT_EQ(Refs(models), (std::vector<std::string>{"hf:org/repo/named.gguf",
                                                    "https://example.com/models/unnamed.gguf"}));
  EXPECT_EQ(models[0].origin, "store");
  EXPECT_EQ(models[0].name, "Named Model");
  // The path is the store's blob for the recorded digest, not a path inside the scanned blobs
  // folder.
  EXPECT_EQ(models[0].path,
            st.BlobPath(*base::Digest::Parse(record["hf:org/repo/named.gguf"].get<std::string>())));
}

}  // namespace
}  // namespace kelto::modelscan

namespace kelto::modelscan {
namespace {

TEST(Scan, WeightsThatAreNotAPlainFileAreReportedNotRead) {
  OllamaStore ollama;
  std::string blob = ollama.Add("piped", "latest", ModelHeader({}).Bytes());
  fs::remove(blob);
  // Replaces the weights with a named pipe, which the scan must report without opening.
  ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0);
  hardware::Report r = TestReport();
  auto models = *Scan(base::Context(), nullptr, {}, 4096, &r, Ollama::kInclude);
  ASSERT_EQ(models.size(), 1u);
  // Reported as unreadable, never opened (a pipe would block the scan).
  EXPECT_NE(models[0].error, "");
}

TEST(Scan, StopsWhenCancelled) {
  TempHome dir;
  kelto::testing::WriteTestFile(dir.Join("a.gguf"), ModelHeader({}).Bytes());
  hardware::Report r = TestReport();
  base::Context ctx;
  // Cancelled before the scan starts, so Scan must return a kCancelled error instead of a list.
  ctx.Cancel();
  auto models = Scan(ctx, nullptr, {dir.path()}, 4096, &r, Ollama::kSkip);
  ASSERT_FALSE(models);
  EXPECT_TRUE(models.error().Is(base::Code::kCancelled));
}

}  // namespace
}  // namespace kelto::modelscan
