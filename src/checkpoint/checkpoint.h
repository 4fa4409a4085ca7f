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

#include "archive/stream.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "session/session.h"
#include "store/store.h"

namespace kelto::checkpoint {

inline constexpr char kFormat[] = "keltovan-spec/state/v1";
inline constexpr char kSuffix[] = ".state.klv";
// Largest "manifest.json", "conversation.jsonl", "memory.json" or
// "context.json" a reader accepts; they are read whole.
inline constexpr int64_t kMaxSmallEntry = 64 << 20;

// The checkpoint's own manifest ("manifest.json").
struct Manifest {
  std::string version;
  struct {
    std::string name;
    std::string version;
    std::string digest;
  } unit;
  struct {
    std::string source;
    std::string digest;
    bool sealed = false;
    std::string sealed_as;
    int64_t size_bytes = 0;
  } model;
  struct {
    std::string backend;
    std::string device;
  } runtime;
  struct {
    std::string name;
    int64_t turns = 0;
    int64_t messages = 0;
    base::Time created;
  } session;
  base::Time created_at;
  std::string encryption;  // "aes256-gcm" or empty
  struct {
    int64_t conversation_bytes = 0;
    int64_t model_bytes = 0;
    int64_t total_bytes = 0;
  } size;

  // The manifest for people, as `checkpoint inspect` prints it.
  std::string String() const;
};

base::Json ToJson(const Manifest& m);
// Unknown keys are ignored; a value of the wrong type fails.
base::Result<Manifest> ManifestFromJson(const base::Json& j);

// One checkpoint in the home directory. JSON keys are the field names:
// "Path", "Name", "Size", "Modified", "Manifest" (null when unreadable).
struct Stored {
  std::string path;
  std::string name;  // file name without ".state.klv"
  int64_t size = 0;
  base::Time modified;
  std::optional<Manifest> manifest;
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

// Writes `s` as a checkpoint to `out` (neither opened nor closed here).
// Sealing copies the file at `weights` into the archive without holding it
// in memory; when the session records no model digest, the weights are
// hashed first so a reader can check what it extracts. Errors: "--seal needs
// the model weights, but none were resolved for %s", "seal model: %w",
// "--encrypt needs KELTO_STATE_KEY to be set" (after the magic was written),
// and the stream's own.
base::Result<Manifest> Save(archive::Sink& out, const session::Session& s, Encrypt encrypt,
                            Seal seal, const std::string& weights, const Progress& progress);

// Reads a checkpoint from `in`. Sealed weights are extracted into `dir`
// (created 0755) under their own file name, through a temporary file that
// is renamed only once the weights' digest matched; without `dir` they are
// skipped. With ManifestOnly::kYes it stops right after "manifest.json".
// Errors are listed in checkpoint.cc beside each check.
base::Result<Restored> Load(archive::Source& in, const std::string& dir, ManifestOnly only,
                            const Progress& progress);

// Writes `s` as a checkpoint to the file at `path` (see Save). A device or a
// pipe (such as /dev/stdout) is written in place; anything else is replaced
// only by a complete checkpoint, through a temporary file beside it and a
// rename. A symbolic link keeps pointing where it did: the file it names is
// the one replaced.
base::Result<Manifest> SaveFile(const std::string& path, const session::Session& s, Encrypt encrypt,
                                Seal seal, const std::string& weights, const Progress& progress);

struct Saved {
  std::string path;
  Manifest manifest;
};

// Writes `s` as a checkpoint into the home directory under a free name,
// "<name>-<UTC time>.state.klv" in Dir(): two saves within one second get
// "-2", "-3", ... instead of replacing each other. `name` is the session
// name the caller looked up, not the one inside the session, which could
// be anything (even a path). A failed save leaves no file.
base::Result<Saved> SaveToStore(const store::Store& store, const std::string& name,
                                const session::Session& s, Encrypt encrypt, Seal seal,
                                const std::string& weights, const Progress& progress);

// <root>/checkpoints
std::string Dir(const store::Store& store);

// The checkpoints of the home directory, newest first (equal times keep
// file-name order). A file whose manifest cannot be read is listed without
// one, or dropped when `session_name` is given: then only checkpoints of
// that session are kept.
base::Result<std::vector<Stored>> List(const store::Store& store, std::string_view session_name);

}  // namespace kelto::checkpoint
