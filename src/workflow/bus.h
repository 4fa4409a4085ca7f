#pragma once

// The shared-state bus: every payload that crosses a route during a run is
// recorded on it as a Message. The memory bus lasts one run; the file bus
// appends each message as one line to a log in the workflow's folder that
// later runs append to and `compose logs` reads back:
//
//   plain   the message as compact JSON
//   sealed  standard base64 of salt (16) | nonce (12) | AES-256-GCM
//           ciphertext of that JSON | tag (16), under the key
//           KELTO_STATE_KEY gives with that salt (crypto::
//           StateKeyFromPassphrase). A log's writers reuse the salt of its
//           first sealed record, so reading a log of many runs derives the
//           key once.
//
// Every record is written in one write under a lock of the file and flushed
// to stable storage before Publish returns; a record that cannot be written
// whole is not written at all, so the log always reads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace kelto::workflow {

// About the run of a message's sender.
struct Metadata {
  int64_t tokens_used = 0;
  double tokens_per_sec = 0;
  std::string runtime;  // the backend that ran the sender
  std::string device;

  template <typename V>
  void Fields(V& v) {
    v("tokens_used", tokens_used);
    v("tokens_per_sec", tokens_per_sec, base::kOmitEmpty);
    v("runtime", runtime, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
  }
  bool operator==(const Metadata&) const = default;
};

struct Payload {
  std::string content;  // the sender's output, or the route's rendered transform
  Metadata metadata;

  template <typename V>
  void Fields(V& v) {
    v("content", content);
    v("metadata", metadata);
  }
  bool operator==(const Payload&) const = default;
};

// How the route decided.
struct RoutingContext {
  std::string condition;
  bool condition_matched = false;  // true on every recorded message
  bool transform_applied = false;

  template <typename V>
  void Fields(V& v) {
    v("condition", condition, base::kOmitEmpty);
    v("condition_matched", condition_matched);
    v("transform_applied", transform_applied);
  }
  bool operator==(const RoutingContext&) const = default;
};

// One payload that crossed a route.
struct Message {
  std::string id;  // "msg_" and 12 lower-case hex digits
  std::string from;
  std::string to;
  base::Time timestamp;  // UTC, written with up to nine fraction digits
  Payload payload;
  RoutingContext routing_context;

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("from", from);
    v("to", to);
    v("timestamp", timestamp, base::kUtc);
    v("payload", payload);
    v("routing_context", routing_context);
  }
  bool operator==(const Message&) const = default;
};

base::Json ToJson(const Message& m);
// The compact JSON of a message, as a log line holds it (without the line
// feed).
std::string EncodeMessage(const Message& m);

// The longest line a log reader accepts, and so the longest record Publish
// writes.
inline constexpr size_t kMaxLogLine = 16 << 20;

class Bus {
 public:
  virtual ~Bus() = default;
  virtual base::Status Close() = 0;
  // Every message, in the order published (for the file bus: of every run
  // that wrote the log).
  virtual base::Result<std::vector<Message>> Messages() = 0;
  // Records a message. Safe to call from several threads.
  virtual base::Status Publish(const Message& m) = 0;
};

// Opens the bus a workflow's shared_state names:
//   "" or "memory"  a new, empty memory bus (path and encryption ignored);
//   "file"          the log at `path` ("./.kelto/state.jsonl" when empty),
//                   joined to `base_dir` when relative and `base_dir` is not
//                   empty; created (0600, its folders 0755) when missing.
//                   With encryption "aes256-gcm", KELTO_STATE_KEY must hold
//                   more than white space, else "shared_state.encryption is
//                   aes256-gcm but KELTO_STATE_KEY is not set — export a key,
//                   or drop the encryption field" and nothing is created.
//   anything else   "unsupported shared_state.backend %q".
// File system errors come back as they are.
base::Result<std::unique_ptr<Bus>> OpenBus(std::string_view backend, std::string_view path,
                                           std::string_view encryption,
                                           const std::string& base_dir);

// The file a file bus keeps its log in: `path` ("./.kelto/state.jsonl"
// when empty), joined to `base_dir` (and cleaned) when relative and
// `base_dir` is not empty.
std::string StateLogPath(std::string_view path, const std::string& base_dir);

// Reads a file bus's log from a byte offset on, for readers that follow a
// growing log: each Read gives the messages of the whole lines appended
// since the last one. Errors name the log and the line:
//   "%s line %d: %w" with the cause: the JSON reader's error, "record is not
//   base64 — was this state file written unencrypted?", "record is too short
//   to be encrypted", "decrypt failed — KELTO_STATE_KEY does not match the
//   key this state was written with", or "line is longer than 16 MiB".
class LogReader {
 public:
  // `sealed`: records are sealed and KELTO_STATE_KEY opens them (a blank
  // key fails as OpenBus does).
  static base::Result<LogReader> Open(std::string path, bool sealed);

  // The messages of the lines from the current offset up to the last line
  // feed (with `whole_lines_only`; else to the end of the file), and moves
  // the offset past them. A missing file gives none. A file shorter than the
  // offset was replaced or cut: it is read again from the start. The first
  // line that does not read fails the call and leaves the offset where it
  // was; blank lines are passed over.
  base::Result<std::vector<Message>> Read(bool whole_lines_only);
  // As Read, handing each message to `each` as it is read rather than
  // collecting them all. An error of `each` ends the call as a line that
  // does not read does: the offset stays where it was.
  base::Status ReadEach(bool whole_lines_only, const std::function<base::Status(Message&&)>& each);

  // From now on a line that does not read (a record cut off by a crash, a
  // line damaged by hand) is handed to `report`, with the error above, and
  // passed over, so the records after it still read; but only in a log
  // where some line reads. A log none of whose lines reads (another key, a
  // log of the other kind) still fails the read at its first line.
  void ReportDamage(std::function<void(const base::Error&)> report) { report_ = std::move(report); }

  uint64_t offset() const { return offset_; }
  // Bytes read from the file so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  LogReader(std::string path, std::string passphrase, bool sealed)
      : path_(std::move(path)), passphrase_(std::move(passphrase)), sealed_(sealed) {}
  base::Result<Message> Decode(std::string_view line);
  base::Result<std::string> Unseal(std::string_view line);

  std::string path_;
  std::string passphrase_;
  bool sealed_ = false;
  uint64_t offset_ = 0;
  int64_t line_ = 0;  // lines before the offset
  uint64_t bytes_read_ = 0;
  bool any_read_ = false;  // a line before the offset read
  std::function<void(const base::Error&)> report_;
  std::map<std::string, std::string, std::less<>> keys_;  // salt to key
};

}  // namespace kelto::workflow
