#pragma once

// Which models this machine already has, and whether each would fit in its
// memory at a given context length. Models come from three places and
// nowhere else: Ollama's on-disk store, the home directory's downloads, and
// .gguf files under folders the caller names. Only GGUF headers are read
// (see gguf.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "hardware/hardware.h"
#include "modelscan/gguf.h"
#include "store/store.h"

// The separator of path lists such as KELTOVAN_MODEL_DIRS, as a literal so
// that help texts can be put together at compile time.
#ifdef _WIN32
#define KELTO_PATH_LIST_SEPARATOR ";"
#else
#define KELTO_PATH_LIST_SEPARATOR ":"
#endif

namespace kelto::modelscan {

inline constexpr std::string_view kPathListSeparator = KELTO_PATH_LIST_SEPARATOR;

// The folders to scan: `dirs` in the order given, then the folders of
// KELTOVAN_MODEL_DIRS (a kPathListSeparator-separated list). Empty entries
// name no folder (they would otherwise mean the working directory).
std::vector<std::string> Folders(const std::vector<std::string>& dirs);

// The memory fit of one model on one device.
struct Fit {
  std::string device;     // the device class, "cpu" or "gpu"      JSON "device"
  int64_t memory_mb = 0;  // what the verdict was judged against;  "memory_mb", left out when 0
  int64_t need_mb = 0;    // the estimated need                    "need_mb"
  std::string verdict;    // "fits", "tight", "too_large" or "unknown"   "verdict"

  template <typename V>
  void Fields(V& v) {
    v("device", device);
    v("memory_mb", memory_mb, base::kOmitEmpty);
    v("need_mb", need_mb);
    v("verdict", verdict);
  }
};

// One local model found by Scan. A model with an error carries no header
// facts and no fits.
struct Model {
  std::string ref;           // "ollama:<name>", the store's download source, or the file path
  std::string origin;        // "ollama", "store" or "folder"
  std::string name;          // left out of the JSON when empty
  std::string path;          // the weights file; empty for an unresolved Ollama model
  int64_t size_bytes = 0;    // the file size
  std::string architecture;  // left out when empty
  std::string parameters;    // the size label; left out when empty
  std::string quantization;  // left out when empty
  uint64_t context_len = 0;  // the trained context; left out when 0
  bool chat = false;         // carries a chat template; always written
  bool moe = false;          // more than one expert; left out when false
  std::vector<Fit> fit;      // left out when empty
  std::string error;         // why it could not be read; left out when empty

  // One line for people: the ref, the parameters and quantisation when
  // known, and the size as "%.1f GB", joined by two spaces.
  std::string Describe() const;

  template <typename V>
  void Fields(V& v) {
    using base::kOmitEmpty;
    v("ref", ref);
    v("origin", origin);
    v("name", name, kOmitEmpty);
    v("path", path);
    v("size_bytes", size_bytes);
    v("architecture", architecture, kOmitEmpty);
    v("parameters", parameters, kOmitEmpty);
    v("quantization", quantization, kOmitEmpty);
    v("context_length", context_len, kOmitEmpty);
    v("chat", chat);
    v("moe", moe, kOmitEmpty);
    v("fit", fit, kOmitEmpty);
    v("error", error, kOmitEmpty);
  }
};

// JSON forms, keys in declared order: ref, origin, name, path, size_bytes,
// architecture, parameters, quantization, context_length, chat, moe, fit,
// error; device, memory_mb, need_mb, verdict.
base::Json ToJson(const Fit& f);
base::Json ToJson(const Model& m);
base::Json ToJson(const std::vector<Model>& models);  // always an array ([] when empty)

// The estimated memory need in MiB of running a model: the weights (`size`
// bytes), a key/value cache for `context` tokens (when the header gives
// layers, heads and embedding) and 512 MiB of runtime overhead. The model's
// own smaller context, when it declares one, caps `context`. The arithmetic
// saturates: an absurd header gives kSaturatedNeed, never a wrapped figure.
constexpr int64_t kSaturatedNeed = INT64_MAX;
int64_t NeedMB(const Header* header, int64_t size, int64_t context);

// One Fit per CPU or GPU device of `report`, in report order. The CPU is
// judged against total RAM, a GPU against its own memory (an Apple GPU with
// none against total RAM). Memory of 0 gives "unknown"; a need at or below
// 80% of the memory "fits"; above the memory (or a saturated need)
// "too_large"; in between "tight".
std::vector<Fit> Estimate(const Header* header, int64_t size, int64_t context,
                          const hardware::Report& report);

enum class Ollama { kInclude, kSkip };

// The models of this machine: Ollama's (unless skipped), the store's
// downloads (when `store` is given) and the .gguf files under `folders` (in
// the order given; six directory levels and 2,000 files per folder at most;
// only the first shard of a split model; "clip" projector files left out).
// A file reached twice is listed once, at its first appearance. A context
// below 1 means 4096; no report means a fresh hardware::Detect(). Fails only
// with the context's error once `ctx` is done (checked before each model):
// what cannot be read is a Model with `error` or is passed over. The list
// holds readable models first, each group sorted by ref.
base::Result<std::vector<Model>> Scan(const base::Context& ctx, const store::Store* store,
                                      const std::vector<std::string>& folders, int64_t context,
                                      const hardware::Report* report, Ollama ollama);

}  // namespace kelto::modelscan
