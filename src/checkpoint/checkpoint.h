#pragma once

// Checkpoint files (.state.klv): a session's conversation and memory in one
// portable file, optionally encrypted under KELTO_STATE_KEY and optionally
// carrying the model weights ("sealed").
//
// Plain form: a gzip stream of a ustar archive holding, in order,
// "manifest.json", "conversation.jsonl", "memory.json", "context.json" and,
// when sealed, "model/<weights file name>". Encrypted form: see frames.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/io.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "session/session.h"
#include "store/store.h"

namespace kelto::checkpoint {

inline constexpr char kFormat[] = "keltovan-spec/state/v1";
inline constexpr char kSuffix[] = ".state.klv";
// Largest "manifest.json", "conversation.jsonl", "memory.json" or
// "context.json" a reader accepts; they are read whole.
inline constexpr int64_t kMaxSmallEntry = 64 << 20;

// The checkpoint's own manifest ("manifest.json"): keys in declared order,
// times in UTC, the keys marked so left out when empty.
struct Manifest {
  struct Unit {
    std::string name;
    std::string version;
    std::string digest;

    template <typename V>
    void Fields(V& v) {
      v("name", name);
      v("version", version);
      v("digest", digest, base::kOmitEmpty);
    }
    bool operator==(const Unit&) const = default;
  };
  struct Model {
    std::string source;
    std::string digest;
    bool sealed = false;
    std::string sealed_as;
    int64_t size_bytes = 0;

    template <typename V>
    void Fields(V& v) {
      using base::kOmitEmpty;
      v("source", source, kOmitEmpty);
      v("digest", digest, kOmitEmpty);
      v("sealed", sealed);
      v("sealed_as", sealed_as, kOmitEmpty);
      v("size_bytes", size_bytes, kOmitEmpty);
    }
    bool operator==(const Model&) const = default;
  };
  struct Runtime {
    std::string backend;
    std::string device;

    template <typename V>
    void Fields(V& v) {
      v("backend", backend, base::kOmitEmpty);
      v("device", device, base::kOmitEmpty);
    }
    bool operator==(const Runtime&) const = default;
  };
  struct SessionInfo {
    std::string name;
    int64_t turns = 0;
    int64_t messages = 0;
    base::Time created;

    template <typename V>
    void Fields(V& v) {
      v("name", name);
      v("turns", turns);
      v("messages", messages);
      v("created", created, base::kUtc);
    }
    bool operator==(const SessionInfo&) const = default;
  };
  struct Size {
    int64_t conversation_bytes = 0;
    int64_t model_bytes = 0;
    int64_t total_bytes = 0;

    template <typename V>
    void Fields(V& v) {
      v("conversation_bytes", conversation_bytes);
      v("model_bytes", model_bytes, base::kOmitEmpty);
      v("total_bytes", total_bytes);
    }
    bool operator==(const Size&) const = default;
  };

  std::string version;
  Unit unit;
  Model model;
  Runtime runtime;
  SessionInfo session;
  base::Time created_at;
  std::string encryption;  // "aes256-gcm" or empty
  Size size;

  // The manifest for people, as `checkpoint inspect` prints it.
  std::string String() const;

  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("unit", unit);
    v("model", model);
    v("runtime", runtime);
    v("session", session);
    v("created_at", created_at, base::kUtc);
    v("encryption", encryption, base::kOmitEmpty);
    v("size", size);
  }
};

base::Json ToJson(const Manifest& m);
// Unknown keys are ignored; a value of the wrong type fails
// ("session.turns: expected an integer").
base::Result<Manifest> ManifestFromJson(const base::Json& j);

// One checkpoint in the home directory. JSON keys are the field names:
// "Path", "Name", "Size", "Modified" (in local time), "Manifest" (null when
// unreadable).
struct Stored {
  std::string path;
  std::string name;  // file name without ".state.klv"
  int64_t size = 0;
  base::Time modified;
  std::optional<Manifest> manifest;

  template <typename V>
  void Fields(V& v) {
    v("Path", path);
    v("Name", name);
    v("Size", size);
    v("Modified", modified);
    v("Manifest", manifest);
  }
};
base::Json ToJson(const Stored& s);

// What Load gives back.
struct Restored {
  Manifest manifest;
  session::Session session;
  std::string sealed_model;  // where sealed weights were extracted, or empty
};

// Progress: receives one line (no newline). May be empty.
using Progress = std::function<void(const std::string& line)>;

enum class Encrypt { kNo, kYes };
enum class Seal { kNo, kYes };
enum class ManifestOnly { kNo, kYes };

struct SaveOptions {
  Encrypt encrypt = Encrypt::kNo;
  Seal seal = Seal::kNo;
  std::string weights;  // the weights file to seal in; needed with Seal::kYes
  Progress progress;    // may be empty
};

// Writes `s` as a checkpoint to `out` (neither opened nor closed here).
// Sealing copies the weights file into the archive without holding it in
// memory; the weights are hashed first, so a reader can check what it
// extracts and so the weights are those the session's model digest names.
// Once `ctx` is done the writing stops (between 1 MiB pieces) with the
// context's error. Errors: "--seal needs the model weights, but none were
// resolved for %s", "seal model: %w", "--encrypt needs KELTO_STATE_KEY to be
// set" (after the magic was written), and the stream's own.
base::Result<Manifest> Save(const base::Context& ctx, base::Sink& out, const session::Session& s,
                            const SaveOptions& opts);

// A checkpoint written to a file by SaveToStore or SaveToPath.
struct Saved {
  std::string path;
  int64_t size = 0;  // bytes of the checkpoint written
  Manifest manifest;
};

// Saves into the store: a new file in Dir(store) (created 0755 with its
// parents) named "<name>-<UTC time as 20261213T174501Z>.state.klv", where
// `name` is the session's name as the caller checked it; when two saves
// take the same second the later gets "-2", "-3", ... before the suffix.
// The checkpoint is written under a hidden temporary name and linked to
// its store name only when complete, so a failed or cancelled save leaves
// nothing behind.
base::Result<Saved> SaveToStore(const base::Context& ctx, const store::Store& store,
                                std::string_view name, const session::Session& s,
                                const SaveOptions& opts);
// Saves to `path` (mode 0600 when created), as base::OutputFile writes a
// user's output: a regular file, or the file a symbolic link names, is
// replaced only by a complete checkpoint, through a temporary file beside
// it that goes on failure or cancellation; a device or a pipe (such as
// /dev/stdout), which cannot be replaced, is written in place. `size` is
// the number of bytes written.
base::Result<Saved> SaveToPath(const base::Context& ctx, const std::string& path,
                               const session::Session& s, const SaveOptions& opts);

// Reads a checkpoint from `in`. Sealed weights are extracted into `dir`
// (created 0755) under their own file name, through a temporary file that
// is renamed only once the weights' digest matched; without `dir` they are
// skipped. Weights already there under that name with the digest the
// manifest names (an earlier restore of the same checkpoint) are used as
// they are and not written again. With ManifestOnly::kYes it stops right after "manifest.json".
// Once `ctx` is done reading stops with the context's error. Errors are
// listed in checkpoint.cc beside each check.
base::Result<Restored> Load(const base::Context& ctx, base::Source& in, const std::string& dir,
                            ManifestOnly only, const Progress& progress);

// <root>/checkpoints
std::string Dir(const store::Store& store);

// The checkpoints of the home directory, newest first (equal times keep
// file-name order). A file whose manifest cannot be read is listed without
// one, or dropped when `session_name` is given: then only checkpoints of
// that session are kept. A missing folder lists nothing; anything else in
// its place is an error.
base::Result<std::vector<Stored>> List(const store::Store& store, std::string_view session_name);

}  // namespace kelto::checkpoint
