// Install plans: what installing a release would fetch or find here, what
// it may reach, and what stands in its way; and the plan of an app source
// file the user chose.

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/human.h"
#include "platform/host.h"
#include "studio/hub_state.h"

namespace kelto::studio {
namespace {

// Room kept free beyond what an installation needs.
constexpr int64_t kDiskMargin = 536870912;
// The longest a plan waits for the engine archive's size.
constexpr auto kSizeProbeLimit = std::chrono::seconds(8);
// The hosts shown as the origin of an engine download and of a Hugging Face
// model.
constexpr char kEngineHost[] = "github.com";
constexpr char kHuggingFaceHost[] = "huggingface.co";

}  // namespace

// Fills the plan from the release, the catalog record of what is installed and this computer's
// hardware, then adds up to three steps (source, runtime, model) and collects blockers and
// warnings. An empty `from` means the source is downloaded; otherwise `from` is the path of a file
// already here and that step counts as present.
InstallPlan HubState::MakePlan(const base::Context& ctx, const hub::App& app,
                               const hub::Release& release, const std::string& from) const {
  const hardware::Report report = Detect();
  InstallPlan p;
  p.plan = RandomID().value_or("");
  p.app = app.id;
  p.name = app.name;
  p.version = release.version;
  p.publisher = app.publisher;
  p.license = app.license;
  p.model = release.model;
  // The report gives whole megabytes: 16384 MB becomes 17179869184 bytes.
  p.ram_bytes = report.total_ram_mb * 1048576;
  p.recommended_ram_bytes = release.recommended_ram_bytes;
  p.capabilities.assign(release.capabilities.begin(), release.capabilities.end());
  p.secrets.assign(release.secrets.begin(), release.secrets.end());
  p.publisher_evaluation = release.evaluation;
  p.changelog = release.changelog;
  p.storage = base::JoinPath(home(), "hub");
  p.disk_free_bytes = FreeBytes();
  p.expires = base::Time::Now().Add(std::chrono::duration_cast<base::Duration>(kPlanLifetime));
  if (release.source) p.digest = release.source->digest;
  if (release.model) p.model_digest = release.model->digest;
  p.from = from;

  // A release whose evaluation asks for no passed cases (0) gets no gate.
  if (release.evaluation && release.evaluation->min_passed > 0) {
    const hub::Evaluation& e = *release.evaluation;
    p.gate = PlanGate{e.min_passed, e.total, {e.required.begin(), e.required.end()}};
  }
  // Only a record that exists, is non-null and is current sets `current`.
  if (auto record = hub::Get(home(), app.id); record && *record && (*record)->Current())
    p.current = (*record)->version;

  if (!release.Installable()) {
    std::string blocker =
        app.name + " " + release.version + " is " + release.status + " and cannot be installed.";
    if (!release.revoked_reason.empty()) blocker += " " + release.revoked_reason;
    p.blockers.push_back(std::move(blocker));
  }
  // Returning here leaves the steps empty and skips the disk, memory and access checks, and leaves
  // `privacy` unset.
  if (!release.source || !release.model) {
    p.blockers.push_back("The catalog lists no source or model for this release.");
    return p;
  }
  const hub::AppSource& source = *release.source;
  const hub::Model& model = *release.model;

  if (from.empty()) {
    p.steps.push_back({"source", "App source, verified against the signed catalog", source.bytes,
                       HostOf(source.url), false});
  } else {
    p.steps.push_back({"source",
                       "App source from the file you chose, verified against the signed "
                       "catalog",
                       source.bytes, "", true});
    p.imported = base::BasePath(from);
  }

  const EngineState engine = EngineReady();
  if (engine.ready) {
    std::string summary = "Inference engine: " + engine.name;
    if (!engine.version.empty()) summary += " " + engine.version;
    p.steps.push_back({"runtime", summary + " (installed)", 0, "", true});
  } else if (std::optional<runtimeinstall::Release> row =
                 facts().pinned_engine ? facts().pinned_engine()
                                       : runtimeinstall::HostRecommendation()) {
    // A size of 0 means the archive's size is not known yet; it is then asked for under an
    // 8-second timeout, through the `engine_size` hook when one is set.
    int64_t bytes = row->size;
    if (bytes == 0) {
      base::ContextPtr probe = ctx.WithTimeout(kSizeProbeLimit);
      bytes = facts().engine_size ? facts().engine_size(*probe, *row) : row->InspectSize(*probe);
    }
    p.steps.push_back(
        {"runtime", "Inference engine: " + row->name + " " + row->version + ", pinned by SHA-256",
         bytes, kEngineHost, false});
  } else {
    p.blockers.push_back("KeltoVan has no tested inference engine for " + platform::HostOS() + "/" +
                         platform::HostArch() + ".");
  }

  PlanStep model_step{
      "model", "Model: " + model.name + " (" + model.license + " license), pinned by SHA-256",
      model.bytes, model.IsOllama() ? "Ollama" : kHuggingFaceHost, false};
  // A missing Ollama model blocks, since only a Hugging Face model is fetched by the install.
  // Ollama being absent or present decides which message is shown.
  model_step.present = hub::ModelPresent(home(), model).has_value();
  if (!model_step.present && model.IsOllama()) {
    p.blockers.push_back(
        OllamaInstalled()
            ? "Get its model first with: " + model.PullCommand()
            : "This release runs a model from Ollama, which is not installed on this computer.");
  }
  p.steps.push_back(std::move(model_step));

  // Only steps not already present count toward the download. For example, a 10 MB downloaded
  // source, a 50 MB engine and a present model give 60 MB here and 70 MB needed below.
  for (const PlanStep& step : p.steps) {
    if (!step.present) p.download_bytes += step.bytes;
  }
  p.disk_needed_bytes = source.bytes + p.download_bytes;

  // A negative free-space figure means it could not be read, and the check is skipped. Otherwise 2
  // GiB needed requires 2.5 GiB free, because of the 512 MiB margin.
  if (p.disk_free_bytes >= 0 && p.disk_free_bytes < p.disk_needed_bytes + kDiskMargin) {
    p.blockers.push_back("This needs about " + hub::Human(p.disk_needed_bytes + kDiskMargin) +
                         " of free space in " + home() + " and " + hub::Human(p.disk_free_bytes) +
                         " is free.");
  }
  // The warning is skipped when either figure is 0, meaning unknown.
  if (p.ram_bytes > 0 && p.recommended_ram_bytes > 0 && p.ram_bytes < p.recommended_ram_bytes) {
    p.warnings.push_back("This computer has " + hub::Human(p.ram_bytes) +
                         " of memory, less than the " + hub::Human(p.recommended_ram_bytes) +
                         " recommended. The app may be slow or fail to load its model.");
  }

  // Only the "documents" capability maps to an access line. Any other capability, and every
  // secret, ends up in one blocker that lists them all.
  std::vector<std::string> refused;
  for (const std::string& cap : release.capabilities) {
    if (cap == "documents") {
      p.access.push_back(kDocumentsAccess);
    } else {
      refused.push_back(cap);
    }
  }
  refused.insert(refused.end(), release.secrets.begin(), release.secrets.end());
  if (!refused.empty()) {
    p.blockers.push_back("This app asks for access Studio does not grant yet (" +
                         base::Join(refused, ", ") +
                         "). Install it with the kelto command instead.");
  }
  p.privacy = kPrivacyText;
  return p;
}

std::string ImportTooLargeText() {
  return "That file is larger than an app source can be (" + hub::Human(kMaxImportBytes) + ").";
}

// The hash sees a piece only after the file accepted it, so on a failed write the two never
// disagree silently.
base::Status ImportFile::Write(std::string_view data) {
  KELTO_TRY(out_.Write(data));
  return hash_.Write(data);
}

// Made in the same `hub` folder as installs, readable only by the owner. The temp file is removed
// when the ImportFile goes, unless it is released.
base::Result<std::unique_ptr<ImportFile>> HubState::NewImportFile() const {
  const std::string dir = base::JoinPath(home(), "hub");
  KELTO_TRY(base::MakeDirs(dir, 0755));
  KELTO_TRY_ASSIGN(base::TempFile file, base::TempFile::Make(".import-", ".tar.gz", dir));
  KELTO_TRY_ASSIGN(base::FileSink out, base::FileSink::Open(file.path(), 0600));
  return std::unique_ptr<ImportFile>(new ImportFile(std::move(file), std::move(out)));
}

namespace {

std::unexpected<HubState::ImportError> ImportFailure(int status, std::string text) {
  return std::unexpected(HubState::ImportError{status, std::move(text)});
}

}  // namespace

// The decoded size is worked out from the text's length before anything is decoded, so an
// oversized file is refused without work. For example, 8 characters ending in "==" give 8/4*3-2 =
// 4 bytes. A length that is not a multiple of 4 is refused at once.
std::expected<InstallPlan, HubState::ImportError> HubState::Import(const base::Context& ctx,
                                                                   const hub::Loaded& stored,
                                                                   std::string_view name,
                                                                   std::string_view base64) {
  const char* kNotBase64 = "invalid request: data: expected standard base64";
  if (base64.size() % 4 != 0) return ImportFailure(400, kNotBase64);
  int64_t size = static_cast<int64_t>(base64.size() / 4 * 3);
  if (base64.ends_with("==")) {
    size -= 2;
  } else if (base64.ends_with("=")) {
    size -= 1;
  }
  if (size > kMaxImportBytes) return ImportFailure(400, ImportTooLargeText());

  auto file = NewImportFile();
  if (!file) return ImportFailure(500, file.error().message());
  // Decoded a piece at a time, each piece hashed and written before the
  // next: the bytes are never held whole.
  constexpr size_t kPiece = 128 * 1024;  // a multiple of 4
  std::string piece;
  piece.reserve(kPiece / 4 * 3);
  for (size_t at = 0; at < base64.size(); at += kPiece) {
    piece.clear();
    std::string_view text = base64.substr(at, kPiece);
    // Padding belongs to the last piece only.
    if ((at + kPiece < base64.size() && text.ends_with('=')) ||
        !base::Base64DecodeAppend(text, &piece))
      return ImportFailure(400, kNotBase64);
    if (auto st = (*file)->Write(piece); !st) return ImportFailure(500, st.error().message());
  }
  // `size` is the figure computed from the length, which the digest match below compares with the
  // catalog's byte count.
  return Match(ctx, stored, name, std::move(*file), size);
}

std::expected<InstallPlan, HubState::ImportError> HubState::ImportDecoded(
    const base::Context& ctx, const hub::Loaded& stored, std::string_view name,
    std::unique_ptr<ImportFile> file, int64_t size) {
  // Used when the body was already decoded into `file` as it arrived, so only the limit is checked
  // here.
  if (size > kMaxImportBytes) return ImportFailure(400, ImportTooLargeText());
  return Match(ctx, stored, name, std::move(file), size);
}

std::expected<InstallPlan, HubState::ImportError> HubState::Match(const base::Context& ctx,
                                                                  const hub::Loaded& stored,
                                                                  std::string_view name,
                                                                  std::unique_ptr<ImportFile> file,
                                                                  int64_t size) {
  // The file is closed before the digest is taken; a failure to close is a server error (500), not
  // a mismatch.
  if (auto st = file->out_.Close(); !st) return ImportFailure(500, st.error().message());
  auto digest = file->hash_.Finish();
  if (!digest) return ImportFailure(500, digest.error().message());
  const std::string want = digest->str();
  // Both the SHA-256 digest and the byte count must match a release's source. The first match in
  // catalog order wins.
  for (const hub::App& app : stored.apps) {
    for (const hub::Release& release : app.releases) {
      if (!release.source || release.source->digest != want || release.source->bytes != size)
        continue;
      // The plan is made with the temp file's path as `from`, so its source step is marked present
      // and nothing is downloaded for it.
      InstallPlan plan = MakePlan(ctx, app, release, file->path());
      plan.imported = ImportName(name);
      // Releasing the temp file keeps it on disk after `file` is destroyed at return. From here on
      // the kept plan holds its path.
      file->file_.Release();  // the plan owns the file now
      KeepPlan(plan);
      return plan;
    }
  }
  // The answer shows the first 19 characters of the digest, cut off with an ellipsis, so the user
  // can compare it without the full hash.
  return ImportFailure(
      422, "That file is not the source of any release in the verified catalog (" +
               want.substr(0, 19) +
               "…). It may be incomplete or not from the Hub, or it may be newer than the catalog "
               "this computer last verified: open the Hub while online to update it, then try "
               "again.");
}

}  // namespace kelto::studio
