#pragma once

// Named conversations kept in the home directory (sessions/<name>.json), so
// that later runs of a unit continue them. A Session is a plain value: it is
// loaded, changed and saved whole; nothing is cached or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_box.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "chat/message.h"
#include "store/store.h"

namespace kelto::session {

// The format tag every session file carries.
inline constexpr char kFormat[] = "keltovan-spec/session/v1";
// The largest session file Load reads.
inline constexpr uint64_t kMaxFileBytes = 64 << 20;

// One conversation. JSON keys, in this order: version, name, unit,
// unit_digest, model, model_digest, backend, device, system (each of these
// four pairs and system left out when empty), messages (null when empty),
// memory (left out when empty), context (left out when 0), created, updated,
// turns, tokens_out (left out when 0).
struct Session {
  std::string version;
  std::string name;
  std::string unit;         // the unit reference, name:version
  std::string unit_digest;  // set by a restored checkpoint
  std::string model;        // a model source
  std::string model_digest;
  std::string backend;  // of the last run
  std::string device;   // of the last run
  std::string system;   // the session's system prompt
  std::vector<chat::Message> messages;
  // A free-form JSON object carried along (null or an object). Objects keep
  // their keys sorted, at every depth.
  base::SortedJson memory;
  int64_t context = 0;
  base::Time created;
  base::Time updated;
  int64_t turns = 0;
  int64_t tokens_out = 0;

  template <typename V>
  void Fields(V& v) {
    using base::kNullIfEmpty, base::kOmitEmpty, base::kUtc, base::kObject;
    v("version", version);
    v("name", name);
    v("unit", unit);
    v("unit_digest", unit_digest, kOmitEmpty);
    v("model", model, kOmitEmpty);
    v("model_digest", model_digest, kOmitEmpty);
    v("backend", backend, kOmitEmpty);
    v("device", device, kOmitEmpty);
    v("system", system, kOmitEmpty);
    v("messages", messages, kNullIfEmpty);
    v("memory", memory, kOmitEmpty | kObject);
    v("context", context, kOmitEmpty);
    v("created", created, kUtc);
    v("updated", updated, kUtc);
    v("turns", turns);
    v("tokens_out", tokens_out, kOmitEmpty);
  }

  // The messages to send to a backend: a system message first when `system`
  // (or else the session's own system prompt) is not empty, then copies of
  // every stored message.
  std::vector<chat::Message> Conversation(std::string_view system) const;
  void AddUser(std::string text);
  // Appends an assistant message and counts a turn.
  void AddAssistant(std::string text, std::vector<chat::ToolCall> calls);
  void AddToolResult(std::string id, std::string name, std::string content);
  // Keeps a suffix of at most `n` messages that begins with a user message;
  // gives the number of messages dropped (0 when nothing changed).
  int64_t Trim(int64_t n);
  // The newest user prompt on one line, cut to 48 bytes ("…" at the end of
  // a cut); empty without user messages.
  std::string Summary() const;
  // Writes the session file (refreshing `version` and `updated`) through a
  // unique temporary file and a rename, mode 0600. Two writers of one
  // session never mix their bytes: the last rename wins.
  base::Status Save(const store::Store& store);
};

// A new session: no messages, counters 0, created = updated = now (UTC).
// Validates and writes nothing.
Session New(std::string name, std::string unit);

// <root>/sessions
std::string Dir(const store::Store& store);
// <root>/sessions/<name>.json; validates nothing.
std::string PathFor(const store::Store& store, std::string_view name);

// 1 to 64 characters: a letter or digit, then letters, digits, ".", "_" or
// "-". Fails with "session name %q must be 1–64 characters of letters,
// digits, dot, dash or underscore — it is also a filename".
base::Status ValidName(std::string_view name);

// Reads one session; nothing (and no error) when its file does not exist.
// Only a plain file of at most kMaxFileBytes bytes is read. Fails with
// "read session %s: %w" for bad JSON and "session %s is format %q, this
// build reads %q" for a foreign format tag.
base::Result<std::optional<Session>> Load(const store::Store& store, std::string_view name);

// Deletes a session file; a missing file is fine.
base::Status Remove(const store::Store& store, std::string_view name);

// Every readable session, most recently updated first (equal times keep
// file-name order). Files that cannot be read are skipped silently; a
// missing folder lists nothing, and anything else in its place is an error.
base::Result<std::vector<Session>> List(const store::Store& store);

// The session file's JSON, and back (unknown keys are ignored).
base::Json ToJson(const Session& s);
base::Result<Session> FromJson(const base::Json& j);

// The one-line rule: "\n" becomes a space, surrounding white space goes, and
// a text longer than `limit` bytes is cut to limit-1 bytes and "…".
std::string OneLine(std::string_view text, size_t limit);

}  // namespace kelto::session
