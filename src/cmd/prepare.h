#pragma once

// Preparation that runs of a unit share: the injected secrets and
// configuration, the conversation a run continues, and the local text file
// attached to its prompt with what the run prints about it afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "secrets/secrets.h"
#include "session/session.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::cmd {

// Receives one progress line (no line end) for standard error.
using LogFn = base::LogFn;

// What a command releases when it returns, whichever way: registered as it
// reaches each resource, released in the reverse order.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// A unit as a command found it: a unit directory, or a unit of the local
// unit store unpacked into a temporary folder.
struct LoadedUnit {
  manifest::Manifest manifest;
  std::string dir;          // absolute: the unit directory, or the unpack folder
  std::string digest;       // the built unit's manifest digest; empty for a directory
  unit::ModelMap unpacked;  // weights unpacked from a built unit, by model id
};

// An existing directory `arg` is read in place (manifest::Load); anything
// else is a reference that unit::Resolve reads and unit::Unpack extracts into
// a new "<tmp_prefix>*" folder of the system's temporary folder, whose
// removal joins `cleanups`. Their errors come back unchanged, and no folder
// remains after one.
base::Result<LoadedUnit> LoadUnit(const base::Context& ctx, const store::Store& st,
                                  const std::string& arg, std::string_view tmp_prefix,
                                  Cleanups& cleanups);

// The unit's secrets and configuration for its child processes. A unit that
// declares neither gets an empty injection without the secret store being
// opened; otherwise the home's secret store injects them for `device` (its
// errors, a missing required secret among them, come back unchanged). The
// caller closes the injection when its run ends.
base::Result<secrets::Injection> InjectFor(const store::Store& st, const manifest::Manifest& m,
                                           std::string_view device);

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
                                        const std::string& model_source, const LogFn& logf,
                                        base::Duration lock_wait = kSessionLockWait);

// The lock that keeps runs of one named session apart: <sessions>/<name>.lock,
// waited for up to `wait` (and no longer than `ctx` lives).
base::Result<platform::FileLock> LockSession(const base::Context& ctx, const store::Store& st,
                                             std::string_view name, base::Duration wait);

// A prompt with a local text file attached.
struct Attached {
  std::string prompt;
  attach::Result input;
};

// Attaches the file at `path` ("-": `stdin`) to `prompt`: numbered,
// redacted and cut to `budget` bytes (0 or less: 8192). Logs "attached
// <name>: N line(s)" and each note. Fails with "--input: <cause>" when the
// file cannot be opened or read, "--input <path> is not a regular file",
// and "--input <path>: <cause>" for binary-looking or empty input.
base::Result<Attached> AttachInput(std::string_view prompt, const std::string& path, int64_t budget,
                                   base::Source& stdin_source, const LogFn& logf);

// The JSON document of a run: `value` with the keys of every object in
// lexical order, and "line_check" ({"checked", "mismatches", "file"}, in
// that order) added when the answer `text` cites lines of `input`.
base::Json RunJSON(const base::Json& value, std::string_view text, const attach::Result* input);

// Without JSON output: whether the answer's line references match the
// attached input, as lines for standard error; nothing when there is no
// input or the answer cites no lines.
void ReportCitations(const attach::Result* input, std::string_view text, const LogFn& logf);

}  // namespace kelto::cmd
