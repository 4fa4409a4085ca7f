#pragma once

// The studio's model work runs in children of its own executable, running
// the program's ordinary commands, whose output is their contract with the
// studio: a workflow run is `compose up --events` forwarded line by line, a
// model test is `run --json` of a throw-away unit, document collections are
// the `docs` commands with --json (docs_bridge.h).
//
// Every child leads its own process group. When the request it serves goes
// away, the group gets an interrupt, and SIGKILL 15 s later; 15 s after the
// child's own end a descendant still holding its output is killed too, and
// the streams are closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/io.h"
#include "platform/process.h"
#include "studio/editor.h"

namespace kelto::studio {

// A child of the studio's executable `exe` with `args`, working in `dir`,
// not yet started. It inherits the studio's environment unless `env` is
// set.
struct Command {
  platform::SpawnOptions spawn;

  Command(const std::string& exe, const std::string& dir, std::vector<std::string> args);
  // Starts it.
  base::Result<platform::Child> Start() const { return platform::Spawn(spawn); }
  // Starts it and runs it to its end, stopped as above when `ctx` ends.
  base::Result<platform::ExitStatus> Run(const base::Context& ctx,
                                         platform::RunStreams streams) const;
};

// The studio's environment with KELTOVAN_HOME set to `home` made absolute
// (in place of an inherited value): a child working in a folder of its own
// still works on the studio's home directory.
std::vector<std::string> EnvWithHome(const std::string& home);

// Holds the studio's busy flag, taken by compare-and-set, until Release or
// the end of the hold: one workflow run, model test or app run at a time.
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { Release(); }
  // False when the flag was set already (nothing is held then).
  bool Take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return false;
    flag_ = &flag;
    return true;
  }
  void Release() {
    if (flag_ != nullptr) flag_->store(false);
    flag_ = nullptr;
  }

 private:
  std::atomic<bool>* flag_ = nullptr;
};

// Keeps the last 65,536 bytes of a child's standard error.
class TailWriter : public base::TailSink {
 public:
  TailWriter() : base::TailSink(kKeep) {}
  // The kept text trimmed, its last 12 lines joined with "\n", trimmed.
  std::string Tail() const;

  static constexpr size_t kKeep = 65536;
};

// Collects a child's output up to `limit` bytes; a write past the limit
// fails with "the answer is too large".
class LimitedBuffer : public base::Sink {
 public:
  explicit LimitedBuffer(uint64_t limit);
  base::Status Write(std::string_view data) override { return limited_.Write(data); }
  const std::string& data() const { return buffer_.data(); }
  std::string& data() { return buffer_.data(); }

 private:
  base::StringSink buffer_;
  base::LimitedSink limited_;
};

// ---------------------------------------------------------------- runs

// The longest input a run takes, and the longest event line it forwards.
inline constexpr size_t kMaxRunInput = 65536;
inline constexpr size_t kMaxEventLine = 4 << 20;

// The token limit a run passes on: 256 for 0 or less, at most 4096.
int64_t RunTokenLimit(int64_t max_tokens);

// Forwards the event lines of `compose up --events` output to `out`: each
// line trimmed, skipped unless it is a JSON object whose "event", when
// present, is text, and written with "\n" in one write. A line longer than
// kMaxEventLine is read to its end and dropped.
class EventForwarder : public base::Sink {
 public:
  explicit EventForwarder(base::Sink& out) : out_(out) {}
  base::Status Write(std::string_view data) override;
  // Forwards a last line that has no line feed.
  base::Status Close() override;
  // Whether a line whose "event" is "done" was forwarded.
  bool done() const { return done_; }

 private:
  base::Status Line(std::string_view line);
  base::Sink& out_;
  std::string line_;
  bool dropping_ = false;
  bool done_ = false;
};

// Runs a started workflow child to its end, forwarding its event lines to
// `body`. When no "done" line came and `ctx` is still live, one closing
// line {"error": the end of its standard error (or why it ended), "event":
// "done", "ok": false} follows.
void StreamRun(const base::Context& ctx, platform::Child child, base::Sink& body);

// ---------------------------------------------------------------- model tests

inline constexpr std::string_view kTestPrompt = "Reply with the single word: ready";

// The answer of a model test.
struct ModelTest {
  bool ok = false;
  std::string error;
  std::string reply;
  int64_t tokens = 0;
  double tokens_per_sec = 0;
  double load_ms = 0;
  double total_ms = 0;
  std::string device;
  std::string backend;
  int64_t took_ms = 0;
  std::string model;
  std::string prompt;

  template <typename V>
  void Fields(V& v) {
    v("ok", ok);
    v("error", error, base::kOmitEmpty);
    v("reply", reply, base::kOmitEmpty);
    v("tokens", tokens, base::kOmitEmpty);
    v("tokens_per_sec", tokens_per_sec, base::kOmitEmpty);
    v("load_ms", load_ms, base::kOmitEmpty);
    v("total_ms", total_ms, base::kOmitEmpty);
    v("device", device, base::kOmitEmpty);
    v("backend", backend, base::kOmitEmpty);
    v("took_ms", took_ms);
    v("model", model);
    v("prompt", prompt);
  }
};

// The throw-away unit that tests the model `ref`.
manifest::Manifest TestUnit(std::string_view ref);

// Runs the test unit of `ref` once, in a temporary "studio-test-*" folder,
// on the home directory `home`, within `limit`. A failure of the model is
// an answer with "ok" false; only a test that could not be prepared is
// refused (500).
Answer<ModelTest> TestModel(const base::Context& ctx, const std::string& exe,
                            const std::string& home, const std::string& ref,
                            std::chrono::milliseconds limit = std::chrono::seconds(300));

}  // namespace kelto::studio
