/*
 * Opens the conversation a run continues and records what the run added to it. OpenSession picks
 * one of three sources: a checkpoint through Restore, a named session loaded or created under its
 * file lock, or a fresh anonymous session. LockSession gets that lock by polling a non-blocking
 * file lock until a deadline passes or the context ends. The returned OpenedSession carries the
 * lock, so the caller holds it for the whole run. KeepSession, called after the loop, appends the
 * loop's messages and counters and saves only a named session.
 */
#include "runpath/session.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "base/log.h"
#include "base/path.h"
#include "base/time.h"
#include "checkpoint/checkpoint.h"

namespace kelto::runpath {

namespace {

// How often a run looks again at a session lock another run holds.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// A restored checkpoint's conversation, named `name` when one is given.
base::Result<OpenedSession> Restore(const base::Context& ctx, const store::Store& st,
                                    const manifest::Manifest& m, std::string_view name,
                                    const std::string& path, const base::LogFn& logf,
                                    base::Duration lock_wait) {
  OpenedSession out;
  if (!name.empty()) {
    KELTO_TRY(session::ValidName(name));
    // The lock is taken before the checkpoint is read, so a named restore cannot overlap another
    // run of that name; with an empty name no lock is taken and the restored session is never
    // saved.
    KELTO_TRY_ASSIGN(out.lock, LockSession(ctx, st, name, lock_wait));
  }
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(path));
  auto progress = [&logf](const std::string& line) { base::Log(logf, line); };
  KELTO_TRY_ASSIGN(
      checkpoint::Restored restored,
      checkpoint::Load(ctx, file, st.RestoredDir(), checkpoint::ManifestOnly::kNo, progress));
  session::Session& s = restored.session;
  base::Log(logf, fmt::format("restored {}: {} message(s), {} turn(s), saved {}", s.name,
                              s.messages.size(), s.turns,
                              base::FormatRFC3339(restored.manifest.created_at.Local())));
  // A checkpoint that recorded no unit gives no warning; a differing unit only warns, and the
  // session's recorded unit is left as the checkpoint had it.
  if (!s.unit.empty() && s.unit != m.Ref()) {
    base::Log(logf,
              fmt::format("warning: this checkpoint was made by {}, and is being resumed on {}",
                          s.unit, m.Ref()));
  }
  // A given name replaces the checkpoint's own and sets named, which is what makes KeepSession
  // save it under that name.
  if (!name.empty()) {
    s.name = std::string(name);
    out.named = true;
  } else if (s.name.empty()) {
    s.name = "restored";
  }
  out.session = std::move(s);
  return out;
}

}  // namespace

base::Result<platform::FileLock> LockSession(const base::Context& ctx, const store::Store& st,
                                             std::string_view name, base::Duration wait) {
  KELTO_TRY(base::MakeDirs(session::Dir(st), 0755));
  std::string path = base::JoinPath(session::Dir(st), std::string(name) + ".lock");
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // With kNo, Acquire returns at once; only a kExists error, meaning another holder, is retried,
    // and every other error ends the wait.
    auto lock = platform::FileLock::Acquire(path, platform::FileLock::Wait::kNo);
    if (lock) return lock;
    if (!lock.error().Is(base::Code::kExists)) return base::Unexpected(lock.error());
    // The deadline is checked only after a failed attempt, so a zero wait still tries once.
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Errorf("session {} is in use by another run", name);
    // WaitFor reports true when the context ended first, and then the context's error is returned
    // instead of the in-use message; with the 5 s default and 50 ms polls, about 100 attempts are
    // made.
    if (ctx.WaitFor(kLockPoll)) return base::Unexpected(*ctx.Err());
  }
}

base::Result<OpenedSession> OpenSession(const base::Context& ctx, const store::Store& st,
                                        const manifest::Manifest& m, std::string_view name,
                                        const std::string& checkpoint_path,
                                        const std::string& model_source, const base::LogFn& logf,
                                        base::Duration lock_wait) {
  // A checkpoint takes precedence: model_source is not applied and the restored session's model
  // and system prompt stay as saved.
  if (!checkpoint_path.empty()) return Restore(ctx, st, m, name, checkpoint_path, logf, lock_wait);
  OpenedSession out;
  if (name.empty()) {
    out.session = session::New("(anonymous)", m.Ref());
    return out;
  }
  // The name is checked before it is used as a file name under the sessions folder.
  KELTO_TRY(session::ValidName(name));
  KELTO_TRY_ASSIGN(out.lock, LockSession(ctx, st, name, lock_wait));
  // Load gives nullopt for a name never saved, which then starts empty; the lock is already held,
  // so no other run can save this session between this load and the end of the run.
  KELTO_TRY_ASSIGN(std::optional<session::Session> existing, session::Load(st, name));
  if (existing) {
    out.session = std::move(*existing);
    if (out.session.unit != m.Ref()) {
      base::Log(logf, fmt::format("warning: session {} was started by {}, continuing it on {}",
                                  name, out.session.unit, m.Ref()));
      out.session.unit = m.Ref();
    }
  } else {
    out.session = session::New(std::string(name), m.Ref());
  }
  // The unit's model and system prompt are set on every open, replacing whatever a loaded session
  // had stored.
  out.session.model = model_source;
  out.session.system = m.entrypoint.system_prompt;
  out.named = true;
  return out;
}

void KeepSession(const store::Store& st, OpenedSession& opened, const agent::Result& result,
                 const base::LogFn& logf) {
  session::Session& sess = opened.session;
  // Messages are appended in the loop's order, and turns and tokens add up across runs of the
  // session.
  sess.messages.insert(sess.messages.end(), result.messages.begin(), result.messages.end());
  sess.turns += result.turns;
  sess.tokens_out += result.tokens_out;
  // Anonymous sessions and unnamed restores only live in memory.
  if (!opened.named) return;
  if (auto saved = sess.Save(st); !saved) {
    base::Log(logf, fmt::format("warning: could not save session {}: {}", sess.name,
                                saved.error().message()));
  }
}

}  // namespace kelto::runpath
