/*
 * Lists the models on this machine and judges each against each CPU or GPU's memory. Scan walks
 * three sources in a fixed order: Ollama's listing, the store's recorded downloads, then .gguf
 * files that FindGGUF finds under each folder. DescribeFile turns each file into a Model by
 * reading its GGUF header and asking Estimate for fits, and Estimate rests on NeedMB's saturating
 * 128-bit arithmetic. The `add` lambda drops repeats by resolved path, and a final stable sort
 * puts readable models first, each group ordered by ref.
 */
#include "modelscan/modelscan.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/env.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "hardware/hardware.h"
#include "store/resolve.h"

namespace kelto::modelscan {
namespace {

namespace fs = std::filesystem;

// Used when Scan is given a context below 1.
constexpr int64_t kDefaultContext = 4096;
// Added to every need, with or without a cache estimate.
constexpr int64_t kOverheadMB = 512;
constexpr int64_t kMiB = 1048576;
constexpr size_t kMaxFolderFiles = 2000;
// Depth limit for FindGGUF. The walk starts at 0 and only recurses while depth is below this, so
// the deepest directory listed is six levels under the root.
constexpr int kMaxDirSeparators = 6;

using U128 = unsigned __int128;
// All bits set, the largest U128; SatMul and NeedMB return or compare against it in place of a
// wrapped product.
constexpr U128 kU128Max = ~static_cast<U128>(0);

// Multiplies without wrapping. When b exceeds max/a the product would overflow, so the maximum
// comes back instead; a zero operand skips the test and gives 0.
U128 SatMul(U128 a, U128 b) {
  if (a != 0 && b > kU128Max / a) return kU128Max;
  return a * b;
}

int64_t CapToInt64(U128 v) {
  return v > static_cast<U128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

const RE2& ShardPattern() {
  // Captures the five-digit shard number at the end of names like "m-00002-of-00003.gguf"; the
  // trailing $ keeps a match elsewhere in the path from counting.
  static const RE2 re(R"(-(\d{5})-of-\d{5}\.gguf$)");
  return re;
}

// The .gguf files under `folder`, depth first, each directory's entries in
// name order, at most six levels down and 2,000 files.
std::vector<std::string> FindGGUF(const std::string& folder) {
  std::vector<std::string> found;
  // An empty folder yields nothing rather than whatever AbsPath makes of "".
  if (folder.empty()) return found;
  const std::string root = base::AbsPath(folder);
  // Walks `dir`, `depth` levels below the root. A directory whose path
  // below the root holds six or more separators is not entered.
  auto walk = [&](auto&& self, const std::string& dir, int depth) -> void {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Any listing error ends this directory's listing quietly; entries already read are still
    // visited.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    // Sorting by file name makes the result, and so which files fall inside the 2,000 cap,
    // independent of the filesystem's order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& e : entries) {
      // Checked at every level, so once the cap is reached each enclosing walk also stops at its
      // next entry.
      if (found.size() >= kMaxFolderFiles) return;
      const std::string path = base::JoinPath(dir, e.path().filename().native());
      std::error_code tec;
      // Linked directories are not entered, which keeps link cycles from looping. A link to a
      // .gguf file is not a directory here, so it goes on to the extension test.
      if (!e.is_symlink(tec) && e.is_directory(tec)) {
        if (depth < kMaxDirSeparators) self(self, path, depth + 1);
        continue;
      }
      if (base::ToLower(base::ExtPath(path)) != ".gguf") continue;
      std::string shard;
      // Only the first shard of a split model is kept; a path without the pattern is kept as is.
      if (RE2::PartialMatch(path, ShardPattern(), &shard) && shard != "00001") continue;
      found.push_back(path);
    }
  };
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return found;
  walk(walk, root, 0);
  return found;
}

// The size of `path` when it names a regular file (links followed).
std::optional<int64_t> RegularFileSize(const std::string& path) {
  std::error_code ec;
  // status follows links; a dangling link or anything but a regular file gives nullopt.
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

// "llama.gguf" becomes "llama"; a name with no extension comes back whole.
std::string StripExt(const std::string& base) {
  std::string ext = base::ExtPath(base);
  return base.substr(0, base.size() - ext.size());
}

Model DescribeFile(const std::string& path, const std::string& ref, const std::string& origin,
                   int64_t size, int64_t context, const hardware::Report& report) {
  Model m;
  m.ref = ref;
  m.origin = origin;
  m.path = path;
  m.size_bytes = size;
  auto h = ReadHeader(path);
  // A header that cannot be read still yields a Model with ref, origin, path and size, plus the
  // message, but no header facts or fits.
  if (!h) {
    m.error = h.error().message();
    return m;
  }
  m.name = !h->name.empty() ? h->name : StripExt(base::BasePath(path));
  m.architecture = h->architecture;
  m.parameters = h->size_label;
  m.quantization = h->Quantization();
  m.context_len = h->context;
  m.chat = h->has_chat;
  m.moe = h->experts > 1;
  // Judged on the file size of `path`, not on anything the header declares.
  m.fit = Estimate(&*h, size, context, report);
  return m;
}

}  // namespace

std::string Model::Describe() const {
  std::vector<std::string> parts{ref};
  if (!parameters.empty()) parts.push_back(parameters);
  if (!quantization.empty()) parts.push_back(quantization);
  // Divides by 2^30, so 4,368,438,272 bytes prints "4.1 GB".
  parts.push_back(fmt::format("{:.1f} GB", static_cast<double>(size_bytes) / 1073741824.0));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "  ";
    out += parts[i];
  }
  return out;
}

base::Json ToJson(const Fit& f) { return base::EncodeJson(f); }

base::Json ToJson(const Model& m) { return base::EncodeJson(m); }

base::Json ToJson(const std::vector<Model>& models) {
  base::Json j = base::Json::array();
  for (const auto& m : models) j.push_back(ToJson(m));
  return j;
}

int64_t NeedMB(const Header* header, int64_t size, int64_t context) {
  // Whole MiB, rounded down; a negative size counts as 0.
  const U128 weights = static_cast<U128>(std::max<int64_t>(size, 0) / kMiB);
  // Without layers, heads and embedding there is no cache term, only weights plus overhead.
  if (header == nullptr || header->layers == 0 || header->heads == 0 || header->embedding == 0) {
    return CapToInt64(weights + kOverheadMB);
  }
  // A header without a KV head count is treated as having one KV head per attention head.
  const uint64_t kv_heads = header->kv_heads != 0 ? header->kv_heads : header->heads;
  uint64_t ctx = static_cast<uint64_t>(std::max<int64_t>(context, 0));
  if (header->context != 0 && header->context < ctx) ctx = header->context;
  // Integer division. Worked case: 32 layers, context 4096, 8 KV heads and embedding 4096 over 32
  // heads (width 128) gives 536,870,912 bytes, 512 MiB of cache.
  const uint64_t head_width = header->embedding / header->heads;
  // 4 bytes x layers x context x kv heads x head width, saturating instead
  // of wrapping so that an absurd header never looks small.
  U128 cache = SatMul(4, header->layers);
  cache = SatMul(cache, ctx);
  cache = SatMul(cache, kv_heads);
  cache = SatMul(cache, head_width);
  cache /= kMiB;
  U128 need = weights + cache;
  // need < cache means weights + cache wrapped; the second test keeps adding the overhead from
  // wrapping.
  if (need < cache || need > kU128Max - kOverheadMB) return kSaturatedNeed;
  // A need that fits in 128 bits but not in int64 also comes back as kSaturatedNeed.
  return CapToInt64(need + kOverheadMB);
}

std::vector<Fit> Estimate(const Header* header, int64_t size, int64_t context,
                          const hardware::Report& report) {
  const int64_t need = NeedMB(header, size, context);
  std::vector<Fit> fits;
  for (const auto& d : report.devices) {
    int64_t memory = 0;
    // Devices of any other class get no Fit.
    if (d.device_class == "cpu") {
      memory = report.total_ram_mb;
    } else if (d.device_class == "gpu") {
      memory = d.memory_mb;
      if (memory == 0 && d.vendor == "apple") memory = report.total_ram_mb;
    } else {
      continue;
    }
    Fit f{d.device_class, memory, need, ""};
    // With 16,384 MiB, a need up to 13,107 fits (80% is 13,107.2), up to 16,384 is tight, beyond
    // that too large.
    if (memory <= 0) {
      f.verdict = "unknown";
    } else if (need == kSaturatedNeed) {
      f.verdict = "too_large";
    } else if (static_cast<double>(need) <= 0.8 * static_cast<double>(memory)) {
      f.verdict = "fits";
    } else if (need > memory) {
      f.verdict = "too_large";
    } else {
      f.verdict = "tight";
    }
    fits.push_back(std::move(f));
  }
  return fits;
}

base::Result<std::vector<Model>> Scan(const base::Context& ctx, const store::Store* st,
                                      const std::vector<std::string>& folders, int64_t context,
                                      const hardware::Report* report, Ollama ollama) {
  if (context < 1) context = kDefaultContext;
  hardware::Report detected;
  // Detected once and shared by every model of this scan.
  if (report == nullptr) {
    detected = hardware::Detect();
    report = &detected;
  }

  std::vector<Model> models;
  std::set<std::string> seen;
  // A file reached twice keeps its first appearance; the key is its path
  // with symbolic links resolved.
  auto add = [&](Model m) {
    if (!m.path.empty()) {
      std::error_code ec;
      fs::path real = fs::canonical(m.path, ec);
      std::string key = ec ? m.path : real.native();
      // Sources are added Ollama, store, then folders, so a blob reached by several keeps its
      // earliest source's ref and origin.
      if (!seen.insert(key).second) return;
    }
    models.push_back(std::move(m));
  };

  if (ollama == Ollama::kInclude) {
    for (const auto& name : store::ListOllamaModels()) {
      // A done context returns its error at once, and the models gathered so far are dropped.
      KELTO_TRY(ctx.Check());
      const std::string ref = "ollama:" + name;
      auto resolved = store::ResolveOllama(name);
      if (!resolved) {
        Model m;
        m.ref = ref;
        m.origin = "ollama";
        m.name = name;
        m.error = resolved.error().message();
        add(std::move(m));
        continue;
      }
      Model m = DescribeFile(resolved->path, ref, "ollama", resolved->size, context, *report);
      // The Ollama name replaces any name from the header.
      m.name = name;
      if (m.error.empty()) {
        // Ollama's own metadata fills only what a readable header left empty.
        if (m.parameters.empty()) m.parameters = resolved->params;
        if (m.quantization.empty()) m.quantization = resolved->quant;
      }
      add(std::move(m));
    }
  }

  if (st != nullptr) {
    for (const auto& [source, digest] : st->RecordedDownloads()) {
      KELTO_TRY(ctx.Check());
      const std::string blob = st->BlobPath(digest);
      auto size = RegularFileSize(blob);
      // A missing or non-regular blob is skipped with no Model at all.
      if (!size) continue;
      Model m = DescribeFile(blob, source, "store", *size, context, *report);
      if (m.name.empty()) m.name = base::BasePath(source);
      add(std::move(m));
    }
  }

  for (const auto& folder : folders) {
    for (const auto& path : FindGGUF(folder)) {
      KELTO_TRY(ctx.Check());
      auto size = RegularFileSize(path);
      if (!size) continue;
      Model m = DescribeFile(path, path, "folder", *size, context, *report);
      // A clip file whose header failed has no architecture, so it stays in the list with its
      // error.
      if (m.architecture == "clip") continue;
      add(std::move(m));
    }
  }

  std::stable_sort(models.begin(), models.end(), [](const Model& a, const Model& b) {
    // stable_sort keeps models with equal refs in scan order.
    if (a.error.empty() != b.error.empty()) return a.error.empty();
    return a.ref < b.ref;
  });
  return models;
}

std::vector<std::string> Folders(const std::vector<std::string>& dirs) {
  std::vector<std::string> folders;
  for (const auto& d : dirs) {
    if (!d.empty()) folders.push_back(d);
  }
  // Empty pieces of the variable, as from "a::b" or a trailing separator, are dropped like empty
  // `dirs`.
  for (auto& d : base::Split(base::Getenv("KELTOVAN_MODEL_DIRS"), kPathListSeparator)) {
    if (!d.empty()) folders.push_back(std::move(d));
  }
  return folders;
}

}  // namespace kelto::modelscan
