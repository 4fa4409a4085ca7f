/*
 * Reads an installed app's record and checks whether a release's model is already on this
 * computer. Get builds the app folder from the home and the id, reads installed.json with a size
 * cap, and decodes it. It then checks that the record's id and folders (and its previous
 * version's) belong to that app folder, so a record pointing elsewhere is refused. ModelPresent
 * and LocalModel split the model check: Ollama models go to the pinned Ollama lookup, and others
 * go to the store cache. A miss from the store carries a reason tag that IsModelNotPresent
 * compares against.
 */
#include "hub/installed.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "hub/human.h"
#include "layout/layout.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::hub {
namespace {

// Size cap passed to the record reader, 2^20 bytes.
constexpr uint64_t kMaxRecordBytes = 1 << 20;
// Machine-readable reason put on the not-present error; IsModelNotPresent compares against this
// tag, not the message text.
constexpr char kModelNotPresentReason[] = "hub-model-not-present";

// Whether `dir` is the app folder joined with one plain name.
bool InAppDir(std::string_view dir, std::string_view app_dir) {
  // Needs a '/' right after the app folder and at least one character after it: for app_dir
  // "/h/a", "/h/a/1.0" passes, "/h/a/" fails on length, and "/h/ab/1.0" fails because dir[4] is
  // 'b'.
  if (!dir.starts_with(app_dir) || dir.size() <= app_dir.size() + 1 || dir[app_dir.size()] != '/')
    return false;
  std::string_view name = dir.substr(app_dir.size() + 1);
  // The remainder must be one component and not a dot name that resolves to the app folder or its
  // parent: "/h/a/1.0/x" and "/h/a/.." both fail.
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

bool InstalledVersion::Current() const {
  return !source_digest.empty() && base::IsRegularFile(base::JoinPath(dir, "kelto.yaml"));
}

std::string AppDir(std::string_view home, std::string_view app_id) {
  return layout::Home{std::string(home)}.HubAppDir(app_id);
}

base::Result<std::optional<Installed>> Get(std::string_view home, std::string_view app_id) {
  // An id of another form names no app folder, and could lead elsewhere.
  if (!IsAppID(app_id)) return std::nullopt;
  std::string app_dir = AppDir(home, app_id);
  auto text = base::ReadRegularFile(base::JoinPath(app_dir, kInstalledRecordFile), kMaxRecordBytes);
  if (!text) {
    // A missing record means the app is not installed, so kNotFound becomes an empty result; any
    // other read error is passed on unchanged.
    if (text.error().Is(base::Code::kNotFound)) return std::nullopt;
    return base::Unexpected(text.error());
  }
  // Parse and decode errors both get the app id in front, so the caller sees which record failed.
  auto unreadable = [&](const base::Error& e) {
    return base::Wrap(e, fmt::format("installed record for {} is unreadable", app_id));
  };
  auto j = base::ParseJSON(*text);
  if (!j) return unreadable(j.error());
  Installed rec;
  if (auto st = base::DecodeJson(*j, &rec); !st) return unreadable(st.error());
  // A previous of the previous is not a field of the record, so the decoder
  // passed over it: look for it in the document itself.
  bool nested = false;
  // Only an object whose previous has a non-null previous counts as nested; a null value there is
  // accepted.
  if (j->is_object()) {
    auto prev = j->find("previous");
    if (prev != j->end() && prev->is_object()) {
      auto inner = prev->find("previous");
      nested = inner != prev->end() && !inner->is_null();
    }
  }
  // Every location mismatch folds into ok, so all give the same kInvalid error; the previous
  // version is checked only when the record has one.
  bool ok = rec.id == app_id && InAppDir(rec.dir, app_dir) && !nested;
  if (ok && rec.previous) ok = rec.previous->id == app_id && InAppDir(rec.previous->dir, app_dir);
  if (!ok)
    return base::Errorf(base::Code::kInvalid, "installed record for {} does not match its location",
                        app_id);
  return rec;
}

bool IsModelNotPresent(const base::Error& e) { return e.reason() == kModelNotPresentReason; }

base::Status ModelPresent(std::string_view home, const Model& model) {
  if (model.IsOllama()) return LocalModel(model);
  store::Store st;
  st.root = std::string(home);
  // The store is pointed at the given home rather than opened, so the check uses that home's
  // cache; a cached source with the pinned digest means present.
  if (store::Cached(st, model.source, model.digest)) return {};
  // kNotFound plus the reason tag; the size goes through Human, so a 1,610,612,736-byte model
  // reads "1.5 GiB".
  return base::Unexpected(
      base::Error(fmt::format("{}: {} ({}) downloads from Hugging Face", kModelNotPresentText,
                              model.name, Human(model.bytes)),
                  base::Code::kNotFound, kModelNotPresentReason));
}

base::Status LocalModel(const Model& model) {
  if (model.IsOllama()) {
    std::string ref = model.OllamaRef();
    auto found = store::ResolvePinnedOllama(ref, model.digest);
    if (found) return {};
    // A missing model is told apart by the message text alone: only "is not on this computer"
    // becomes the download hint, and a digest mismatch or an unreadable store is returned as it
    // came.
    if (!base::Contains(found.error().message(), "is not on this computer"))
      return base::Unexpected(found.error());
    // The size part appears only when bytes is positive, e.g. ", 4 GiB"; zero leaves just
    // "(<ref>)".
    return base::Errorf(base::Code::kNotFound,
                        "this app runs {} ({}{}), which is not on this computer; download it first "
                        "with:\n  {}",
                        model.name, ref, model.bytes > 0 ? ", " + Human(model.bytes) : "",
                        model.PullCommand());
  }
  // Non-Ollama models open the default store and use its root as the home, so LocalModel needs no
  // home argument.
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  return ModelPresent(st.root, model);
}

}  // namespace kelto::hub
