/*
 * Runs the program's own executable as a child process for the studio. Command builds a spawn with
 * null stdin, piped stdout and stderr and its own process group, and stops it by interrupt, then
 * kill. StreamRun passes a run's stdout to a body sink through EventForwarder, one JSON object per
 * line. If the child never sent a done event, StreamRun adds one with ok false. TestModel writes
 * the one-model unit from TestUnit to an owned temp dir, runs it under a time limit, and reads its
 * JSON result into a ModelTest; TailWriter supplies the stderr text used as error messages.
 */
#include "studio/bridge.h"

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/owned_temp.h"

namespace kelto::studio {

Command::Command(const std::string& exe, const std::string& dir, std::vector<std::string> args) {
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back(exe);
  for (std::string& a : args) spawn.argv.push_back(std::move(a));
  spawn.dir = dir;
  spawn.in = platform::Stdio::kNull;
  spawn.out = platform::Stdio::kPipe;
  spawn.err = platform::Stdio::kPipe;
  spawn.new_process_group = true;
}

base::Result<platform::ExitStatus> Command::Run(const base::Context& ctx,
                                                platform::RunStreams streams) const {
  // The stop policy is always set here, replacing any `stop` the caller put in `streams`.
  streams.stop = platform::InterruptThenKill();
  return platform::Run(ctx, spawn, streams);
}

std::vector<std::string> EnvWithHome(const std::string& home) {
  // Inherited KELTOVAN_HOME entries are dropped, so the child sees exactly one. It is made
  // absolute because Command starts the child in another directory.
  std::vector<std::string> env;
  for (std::string& kv : base::Environ()) {
    if (!kv.starts_with("KELTOVAN_HOME=")) env.push_back(std::move(kv));
  }
  env.push_back("KELTOVAN_HOME=" + base::AbsPath(home));
  return env;
}

std::string TailWriter::Tail() const {
  std::vector<std::string> lines = base::Split(base::TrimUnicodeSpace(Text()), "\n");
  constexpr size_t kLines = 12;
  size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return std::string(base::TrimUnicodeSpace(out));
}

LimitedBuffer::LimitedBuffer(uint64_t limit)
    : limited_(buffer_, limit, base::Error("the answer is too large")) {}

// ---------------------------------------------------------------- runs

int64_t RunTokenLimit(int64_t max_tokens) {
  // Zero or negative gives 256; otherwise the value is capped, so 100 stays 100 and 10000 becomes
  // 4096.
  if (max_tokens <= 0) return 256;
  return std::min<int64_t>(max_tokens, 4096);
}

base::Status EventForwarder::Write(std::string_view data) {
  // A line can span several Write calls, so its pieces gather in `line_` until a newline arrives.
  // When `nl` is npos, `piece` is the whole rest of the chunk.
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    if (!dropping_) {
      // Once a line would pass kMaxEventLine, its buffer is freed. Later pieces are skipped until
      // the next newline, which clears `dropping_` without forwarding anything.
      if (line_.size() + piece.size() > kMaxEventLine) {
        // Too long to be an event: read to its end, never forwarded.
        dropping_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    // The buffer is cleared after the move so that the next line starts empty.
    std::string line = std::move(line_);
    line_.clear();
    KELTO_TRY(Line(line));
  }
  return base::Ok();
}

base::Status EventForwarder::Close() {
  // Flushes a final line that has no newline, unless that line was being dropped.
  if (dropping_ || line_.empty()) return base::Ok();
  std::string line = std::move(line_);
  line_.clear();
  return Line(line);
}

base::Status EventForwarder::Line(std::string_view raw) {
  std::string_view line = base::TrimUnicodeSpace(raw);
  // Only lines that parse as JSON objects are forwarded; others are skipped without error. An
  // object with no "event" key is still forwarded; one whose "event" is not text is not.
  if (line.empty() || line.front() != '{') return base::Ok();
  auto doc = base::ParseJSON(line);
  if (!doc || !doc->is_object()) return base::Ok();
  bool done = false;
  if (auto it = doc->find("event"); it != doc->end()) {
    if (!it->is_string()) return base::Ok();
    done = it->get_ref<const std::string&>() == "done";
  }
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  KELTO_TRY(out_.Write(out));
  // `done_` is set only after the write succeeded.
  if (done) done_ = true;
  return base::Ok();
}

void StreamRun(const base::Context& ctx, platform::Child child, base::Sink& body) {
  EventForwarder events(body);
  TailWriter err;
  auto ended = platform::Run(ctx, std::move(child),
                             {.out = &events, .err = &err, .stop = platform::InterruptThenKill()});
  // The last unterminated line is flushed only when the run ended and the context was not
  // cancelled.
  if (ended && !ctx.Done()) (void)events.Close();
  if (events.done() || ctx.Done()) return;
  std::string why = err.Tail();
  // The error text prefers the stderr tail, then the exit status text, then the run error. The
  // closing event is written even if earlier writes to `body` failed, and its own write result is
  // ignored.
  if (why.empty()) why = ended ? ended->Text() : ended.error().message();
  base::Json closing = base::Json::object();
  closing["error"] = why;
  closing["event"] = "done";
  closing["ok"] = false;
  (void)body.Write(base::ToJSON(closing, -1) + "\n");
}

// ---------------------------------------------------------------- model tests

manifest::Manifest TestUnit(std::string_view ref) {
  manifest::Manifest m;
  m.api_version = std::string(manifest::kAPIVersion);
  m.name = "model-test";
  m.version = "0.0.1";
  manifest::Model model;
  model.id = "main";
  model.source = std::string(ref);
  model.context = 2048;
  m.models.push_back(std::move(model));
  // Marks the models list as given, as a decoded document with a `models` list would be.
  m.models.set_given(true);
  m.entrypoint.type = "chat";
  m.entrypoint.system_prompt = "You answer as briefly as possible.";
  return m;
}

Answer<ModelTest> TestModel(const base::Context& ctx, const std::string& exe,
                            const std::string& home, const std::string& ref,
                            std::chrono::milliseconds limit) {
  auto dir = platform::MakeOwnedTempDir(platform::OwnedTemp::kStudioTest);
  // Failing to create the dir or write kelto.yaml refuses with 500; the result is not a failed
  // ModelTest.
  if (!dir) return Refuse(500, dir.error().message());
  auto yaml = UnitYaml(TestUnit(ref));
  if (!yaml || !base::WriteFile(base::JoinPath(dir->path(), "kelto.yaml"), *yaml, 0644))
    return Refuse(500, "could not prepare the test");

  auto limited = ctx.WithTimeout(limit);
  const auto start = std::chrono::steady_clock::now();
  Command cmd(
      exe, dir->path(),
      {"run", dir->path(), "-p", std::string(kTestPrompt), "-n", "8", "--json", "--no-daemon"});
  cmd.spawn.env = EnvWithHome(home);
  base::StringSink out;
  TailWriter err;
  auto ended = cmd.Run(*limited, {.out = &out, .err = &err});

  ModelTest t;
  t.model = ref;
  t.prompt = std::string(kTestPrompt);
  if (!ended || !ended->Success()) {
    // Only the limit's own deadline counts as a timeout. If the caller's context ended, the stderr
    // tail or exit text is reported instead.
    if (!ctx.Done() && limited->Done()) {
      t.error = "no answer within " +
                base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit));
    } else {
      t.error = err.Tail();
      if (t.error.empty()) t.error = ended ? ended->Text() : ended.error().message();
    }
  } else if (auto doc = base::ParseJSON(out.data()); !doc || !doc->is_object()) {
    t.error = "the model ran but its result could not be read";
  } else {
    // A missing key, or one of the wrong type, reads as empty text or 0, so a result without
    // "tokens_out" still passes with zero tokens.
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_number() ? it->get<double>() : 0.0;
    };
    std::string reply(base::TrimUnicodeSpace(text("text")));
    if (reply.empty()) {
      t.error = "the model loaded but produced no text";
    } else {
      t.ok = true;
      t.reply = std::move(reply);
      t.tokens = static_cast<int64_t>(number("tokens_out"));
      t.tokens_per_sec = number("eval_tokens_per_sec");
      t.load_ms = number("load_ms");
      t.total_ms = number("total_ms");
      t.device = text("device");
      t.backend = text("backend");
    }
  }
  // Timed from just before the spawn, so failed and timed-out tests also report how long they
  // took.
  t.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  return t;
}

}  // namespace kelto::studio
