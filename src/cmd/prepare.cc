#include "cmd/prepare.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "checkpoint/checkpoint.h"

namespace kelto::cmd {

namespace {

// How often a run looks again at a session lock another run holds.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

void Log(const LogFn& logf, std::string_view line) {
  if (logf) logf(line);
}

// A restored checkpoint's conversation, named `name` when one is given.
base::Result<OpenedSession> Restore(const base::Context& ctx, const store::Store& st,
                                    const manifest::Manifest& m, std::string_view name,
                                    const std::string& path, const LogFn& logf,
                                    base::Duration lock_wait) {
  OpenedSession out;
  if (!name.empty()) {
    KELTO_TRY(session::ValidName(name));
    KELTO_TRY_ASSIGN(out.lock, LockSession(ctx, st, name, lock_wait));
  }
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(path));
  auto progress = [&logf](const std::string& line) { Log(logf, line); };
  KELTO_TRY_ASSIGN(
      checkpoint::Restored restored,
      checkpoint::Load(ctx, file, st.RestoredDir(), checkpoint::ManifestOnly::kNo, progress));
  session::Session& s = restored.session;
  Log(logf,
      fmt::format("restored {}: {} message(s), {} turn(s), saved {}", s.name, s.messages.size(),
                  s.turns, base::FormatRFC3339(restored.manifest.created_at.Local())));
  if (!s.unit.empty() && s.unit != m.Ref()) {
    Log(logf, fmt::format("warning: this checkpoint was made by {}, and is being resumed on {}",
                          s.unit, m.Ref()));
  }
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

base::Result<LoadedUnit> LoadUnit(const base::Context& ctx, const store::Store& st,
                                  const std::string& arg, std::string_view tmp_prefix,
                                  Cleanups& cleanups) {
  LoadedUnit u;
  if (base::IsDir(arg)) {
    KELTO_TRY_ASSIGN(u.manifest, manifest::Load(arg));
    u.dir = base::AbsPath(arg);
    return u;
  }
  KELTO_TRY_ASSIGN(unit::Resolved resolved, unit::Resolve(ctx, st, arg));
  u.manifest = std::move(resolved.manifest);
  u.digest = resolved.descriptor.digest;
  KELTO_TRY_ASSIGN(base::TempDir tmp, base::TempDir::Make(tmp_prefix));
  auto owned = std::make_shared<base::TempDir>(std::move(tmp));
  cleanups.Add([owned]() mutable { owned.reset(); });
  KELTO_TRY_ASSIGN(u.unpacked, unit::Unpack(ctx, st, u.digest, owned->path()));
  u.dir = owned->path();
  return u;
}

base::Result<secrets::Injection> InjectFor(const store::Store& st, const manifest::Manifest& m,
                                           std::string_view device) {
  if (m.secrets.empty() && m.config.empty()) return secrets::Injection();
  KELTO_TRY_ASSIGN(secrets::Store sec, secrets::Open(st));
  // Zero grace: the store's default; no folder given: the injection makes
  // and owns its own for mounted secrets.
  return sec.Inject(m, device, base::Duration(0), "");
}

base::Result<platform::FileLock> LockSession(const base::Context& ctx, const store::Store& st,
                                             std::string_view name, base::Duration wait) {
  KELTO_TRY(base::MakeDirs(session::Dir(st), 0755));
  std::string path = base::JoinPath(session::Dir(st), std::string(name) + ".lock");
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = platform::FileLock::Acquire(path, platform::FileLock::Wait::kNo);
    if (lock) return lock;
    if (!lock.error().Is(base::Code::kExists)) return base::Unexpected(lock.error());
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Errorf("session {} is in use by another run", name);
    if (ctx.WaitFor(kLockPoll)) return base::Unexpected(*ctx.Err());
  }
}

base::Result<OpenedSession> OpenSession(const base::Context& ctx, const store::Store& st,
                                        const manifest::Manifest& m, std::string_view name,
                                        const std::string& checkpoint_path,
                                        const std::string& model_source, const LogFn& logf,
                                        base::Duration lock_wait) {
  if (!checkpoint_path.empty()) return Restore(ctx, st, m, name, checkpoint_path, logf, lock_wait);
  OpenedSession out;
  if (name.empty()) {
    out.session = session::New("(anonymous)", m.Ref());
    return out;
  }
  KELTO_TRY(session::ValidName(name));
  KELTO_TRY_ASSIGN(out.lock, LockSession(ctx, st, name, lock_wait));
  KELTO_TRY_ASSIGN(std::optional<session::Session> existing, session::Load(st, name));
  if (existing) {
    out.session = std::move(*existing);
    if (out.session.unit != m.Ref()) {
      Log(logf, fmt::format("warning: session {} was started by {}, continuing it on {}", name,
                            out.session.unit, m.Ref()));
      out.session.unit = m.Ref();
    }
  } else {
    out.session = session::New(std::string(name), m.Ref());
  }
  out.session.model = model_source;
  out.session.system = m.entrypoint.system_prompt;
  out.named = true;
  return out;
}

base::Result<Attached> AttachInput(std::string_view prompt, const std::string& path, int64_t budget,
                                   base::Source& stdin_source, const LogFn& logf) {
  std::string name;
  std::string data;
  if (path == "-") {
    name = "stdin";
    auto read = attach::Read(stdin_source);
    if (!read) return base::Wrap(read.error(), "--input");
    data = std::move(*read);
  } else {
    // Looked at before opening: opening a named pipe would wait for a
    // writer. A path that cannot be examined is left to the open.
    if (auto info = base::Stat(path); info && !info->IsRegular())
      return base::Errorf("--input {} is not a regular file", path);
    auto file = base::FileSource::Open(path);
    if (!file) return base::Wrap(file.error(), "--input");
    name = base::BasePath(path);
    auto read = attach::Read(*file);
    if (!read) return base::Wrap(read.error(), "--input");
    data = std::move(*read);
  }
  auto formatted = attach::Format(name, data, budget);
  if (!formatted) return base::Wrap(formatted.error(), "--input " + path);
  Log(logf, fmt::format("attached {}: {} line(s)", name, formatted->total_lines));
  for (const auto& note : formatted->Notes()) Log(logf, "note: " + note);
  Attached out;
  out.prompt = attach::Compose(prompt, *formatted);
  out.input = std::move(*formatted);
  return out;
}

namespace {

// The same value with the keys of every object in lexical order.
base::Json SortKeys(const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string, const base::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    base::Json out = base::Json::object();
    for (const auto& [k, child] : sorted) out[k] = SortKeys(*child);
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& child : v) out.push_back(SortKeys(child));
    return out;
  }
  return v;
}

}  // namespace

base::Json RunJSON(const base::Json& value, std::string_view text, const attach::Result* input) {
  base::Json out = value;
  std::optional<base::Json> line_check;
  if (input != nullptr) {
    attach::CitationCheck check = input->CheckCitations(text);
    if (check.checked > 0) {
      base::Json mismatches = base::Json::array();
      for (const auto& c : check.failed) mismatches.push_back(c.String());
      line_check = base::Json::object();
      (*line_check)["checked"] = check.checked;
      (*line_check)["mismatches"] = std::move(mismatches);
      (*line_check)["file"] = input->name;
      // A placeholder that takes its place among the sorted keys.
      out["line_check"] = nullptr;
    }
  }
  out = SortKeys(out);
  if (line_check) out["line_check"] = std::move(*line_check);
  return out;
}

void ReportCitations(const attach::Result* input, std::string_view text, const LogFn& logf) {
  if (input == nullptr) return;
  attach::CitationCheck check = input->CheckCitations(text);
  if (check.checked == 0) return;
  if (check.failed.empty()) {
    Log(logf,
        fmt::format("line check: all {} line reference(s) match {}", check.checked, input->name));
    return;
  }
  Log(logf, fmt::format("line check: {} of {} line reference(s) do not match {}:",
                        check.failed.size(), check.checked, input->name));
  for (const auto& c : check.failed) Log(logf, "  " + c.String());
}

}  // namespace kelto::cmd
