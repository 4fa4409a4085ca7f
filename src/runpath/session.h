#pragma once

// The conversation a run continues: a fresh one, a named session kept in
// the home (one run of it at a time), or a checkpoint's.

#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "session/session.h"
#include "store/store.h"

namespace kelto::runpath {

// How long a run waits for another run of the same named session to end.
inline constexpr base::Duration kSessionLockWait = std::chrono::seconds(5);

// The conversation a run continues.
struct OpenedSession {
  session::Session session;
  // Whether the session is saved under its name after the run.
  bool named = false;
  // Held for the whole run of a named session, so that two runs of one
  // session never both load it and the later save drops what the earlier
  // run added.
  std::optional<platform::FileLock> lock;
};

// The conversation of a run:
//  - with `checkpoint_path`, the checkpoint's conversation (its sealed
//    weights extracted into <home>/restored), named `name` and saved when
//    a name is given, else kept under its own name (or "restored") and not
//    saved;
//  - with only `name`, that session (created for the unit when new, taken
//    over with a warning when another unit started it), its model and
//    system prompt set from the unit;
//  - otherwise a fresh "(anonymous)" session, never saved.
// A named session is locked for the run first; when another run holds it
// past `lock_wait` this fails with "session <name> is in use by another
// run". Errors of the checkpoint, the name check and the session file come
// back unchanged.
base::Result<OpenedSession> OpenSession(const base::Context& ctx, const store::Store& st,
                                        const manifest::Manifest& m, std::string_view name,
                                        const std::string& checkpoint_path,
                                        const std::string& model_source, const base::LogFn& logf,
                                        base::Duration lock_wait = kSessionLockWait);

// The lock that keeps runs of one named session apart: <sessions>/<name>.lock,
// waited for up to `wait` (and no longer than `ctx` lives).
base::Result<platform::FileLock> LockSession(const base::Context& ctx, const store::Store& st,
                                             std::string_view name, base::Duration wait);

// Adds what the agent loop gave (its messages, turns and tokens; also
// those of a failed loop) to the conversation and saves a named session; a
// failed save is logged as "warning: could not save session <name>:
// <cause>" and the run goes on.
void KeepSession(const store::Store& st, OpenedSession& opened, const agent::Result& result,
                 const base::LogFn& logf);

}  // namespace kelto::runpath
