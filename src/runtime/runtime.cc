/*
 * Imports, checks and activates packaged engine builds under the runtimes folder. Import unpacks a
 * gzip tar into a staging folder inside that tree and validates its runtime.json. It then hashes
 * every declared file, refuses any undeclared file, and renames the staging folder to
 * engine/version/os/arch/digest. Resolve, Verify, List and Activate all work from that tree. An id
 * is the same five segments, so Resolve checks that a folder's metadata rebuilds the id it was
 * found under. Validate is the gate each metadata reader passes before trusting the file.
 */
#include "runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "archive/extract.h"
#include "archive/gzip.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "layout/layout.h"
#include "platform/host.h"
#include "runtime/current.h"

namespace kelto::runtime {

namespace {

constexpr int64_t kMaxEntries = 4096;
constexpr int64_t kMaxDeclaredBytes = int64_t{4} << 30;  // 4 GiB, inclusive
// runtime.json lists at most 4096 files; anything near this is not one.
constexpr uint64_t kMaxMetadataBytes = 16 << 20;
constexpr mode_t kDirMode = 0755;
constexpr char kMetadataName[] = "runtime.json";

base::Result<Metadata> ReadMetadata(const std::string& path) {
  // The size cap applies before parsing, so an oversized file fails at the read; the result is
  // parsed but not validated.
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxMetadataBytes));
  return ParseMetadata(text);
}

// The path of `target` below `root`, both cleaned; nullopt when it is not
// at or below it.
std::optional<std::string> RelativeBelow(const std::string& root, const std::string& target) {
  // Both sides are cleaned first. For example, root "/h/runtimes" and target "/h/runtimes/e/1"
  // give "e/1", while "/h/runtimesX" fails because the prefix carries a trailing slash.
  std::string r = base::CleanPath(root);
  std::string t = base::CleanPath(target);
  if (t == r) return std::string(".");
  // A root of "/" already ends in a slash, so none is added.
  std::string prefix = r == "/" ? r : r + "/";
  // A "." root has no prefix to strip, so any local target is already relative to it.
  if (r == "." && base::IsLocal(t)) return t;
  if (!t.starts_with(prefix)) return std::nullopt;
  return t.substr(prefix.size());
}

// Fails with "file %s is not declared in runtime.json" for the first entry
// below `dir` (walked in byte order, links not followed) that is neither a
// folder, runtime.json at the top, nor one of `declared`.
base::Status CheckUndeclared(const std::string& dir, const std::string& rel,
                             const std::set<std::string>& declared) {
  // An empty rel marks the top call, where entries are named by their bare names.
  const std::string here = rel.empty() ? dir : base::JoinPath(dir, rel);
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(here));
  for (const std::string& name : names) {
    // Paths are joined with "/" so they compare equal to the declared paths, which were cleaned
    // the same way.
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // Lstat does not follow links, so a link, even to a folder, is checked as a file against the
    // declared set.
    KELTO_TRY_ASSIGN(base::FileInfo info, base::Lstat(base::JoinPath(dir, path)));
    if (info.IsDir()) {
      KELTO_TRY(CheckUndeclared(dir, path, declared));
    } else if (path != kMetadataName && !declared.contains(path)) {
      return base::Errorf("file {} is not declared in runtime.json", path);
    }
  }
  return {};
}

// Unpacks the archive's entries into `dir`; gives the metadata of a
// top-level runtime.json, when there was one.
base::Result<std::optional<Metadata>> Unpack(const base::Context& ctx, const std::string& archive,
                                             const std::string& dir) {
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(archive));
  archive::GzipReader gz(file);
  std::optional<Metadata> metadata;
  archive::ExtractPolicy policy{
      .max_entries = kMaxEntries,
      .max_bytes = kMaxDeclaredBytes,
      .count = archive::ExtractPolicy::Count::kDeclared,
      .regular = archive::ExtractPolicy::Regular::kUstar,
      .modes = archive::ExtractPolicy::Modes::kNoWrite,
  };
  // Runs for each extracted file. Only the top-level runtime.json is parsed, from the copy just
  // written into dir; a parse error goes back to the extractor prefixed "parse runtime metadata".
  policy.on_file = [&](const archive::MadeFile& f) -> base::Status {
    if (f.rel != kMetadataName) return {};
    auto m = ReadMetadata(base::JoinPath(dir, f.rel));
    if (!m) return base::Wrap(m.error(), "parse runtime metadata");
    metadata = std::move(*m);
    return {};
  };
  // Rewrites archive refusals in runtime terms, adding CheckPackagePath's reason for unsafe names;
  // any other kind falls back to archive::Describe.
  policy.describe = [](const archive::Problem& p) -> base::Error {
    switch (p.kind) {
      case archive::Refusal::kTooManyEntries:
        return base::Error("runtime archive has too many entries");
      case archive::Refusal::kUnsafeName:
      case archive::Refusal::kOutside:
      case archive::Refusal::kRoot:
        return base::Error(fmt::format("unsafe runtime entry {}: {}", base::Quote(p.header->name),
                                       CheckPackagePath(p.header->name).error().message()));
      case archive::Refusal::kDuplicate:
        return base::Error(fmt::format("duplicate runtime archive entry {}", base::Quote(p.clean)));
      case archive::Refusal::kTooLarge:
        return base::Error("runtime archive exceeds extraction limit");
      case archive::Refusal::kSpecial:
        return base::Error(fmt::format(
            "runtime archive entry {} has unsupported type {}", base::Quote(p.header->name),
            static_cast<int>(static_cast<unsigned char>(p.header->type))));
      default:
        return archive::Describe(p);
    }
  };
  KELTO_TRY(archive::ExtractTo(ctx, gz, dir, policy));
  // nullopt means no top-level runtime.json was among the entries, which Import refuses.
  return metadata;
}

}  // namespace

// ---------------------------------------------------------------- metadata

std::string Metadata::ID() const {
  // The id uses the same segments as InstallPath, with the digest without its prefix, for example
  // "e/1/linux/amd64/" followed by 64 hex characters.
  return fmt::format("{}/{}/{}/{}/{}", engine, version, os, arch,
                     base::Digest::WithoutPrefix(payload_digest));
}

base::Status Metadata::Validate() const {
  std::vector<std::string> missing;
  const std::pair<const char*, const std::string*> required[] = {
      {"schema", &schema},
      {"engine", &engine},
      {"version", &version},
      {"upstream_revision", &upstream_revision},
      {"os", &os},
      {"arch", &arch},
      {"accelerator", &accelerator},
      {"libc", &libc},
      {"executable", &executable},
      {"protocol", &protocol},
      {"build_provenance", &build_provenance},
      {"payload_digest", &payload_digest},
  };
  // Every empty required field is collected first, so one error lists all of them, sorted by key.
  for (const auto& [key, value] : required)
    if (value->empty()) missing.emplace_back(key);
  // A wrong schema is reported on its own, ahead of the missing list; an empty schema is listed
  // with the other missing fields.
  if (!schema.empty() && schema != kSchema)
    return base::Errorf("unsupported runtime schema {}", base::Quote(schema));
  if (licenses.empty()) missing.emplace_back("licenses");
  if (files.empty()) missing.emplace_back("files");
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return base::Errorf("runtime metadata missing: {}", base::Join(missing, ", "));
  }
  const std::pair<const char*, const std::string*> segments[] = {
      {"engine", &engine}, {"version", &version}, {"os", &os}, {"arch", &arch}};
  for (const auto& [key, value] : segments) {
    // These four values become folder names in InstallPath; a slash, a backslash, "." or ".."
    // would place the install elsewhere in the tree.
    if (*value == "." || *value == ".." || value->find_first_of("/\\") != std::string::npos)
      return base::Errorf("runtime {} must be one path segment", key);
  }
  // Only the length is checked: 64 characters, the hex length of a SHA-256.
  if (base::Digest::WithoutPrefix(payload_digest).size() != 64)
    return base::Fail("runtime payload_digest must be SHA-256");
  std::set<std::string_view> paths;
  for (const File& f : files) {
    if (auto st = CheckPackagePath(f.path); !st)
      return base::Errorf("file {}: {}", base::Quote(f.path), st.error().message());
    if (!paths.insert(f.path).second)
      return base::Errorf("duplicate file metadata {}", base::Quote(f.path));
    // A negative size is refused here, before VerifyDir compares it with an unsigned file size.
    if (base::Digest::WithoutPrefix(f.sha256).size() != 64 || f.size < 0)
      return base::Errorf("invalid integrity metadata for {}", base::Quote(f.path));
  }
  // The server executable must be a declared file, so VerifyDir has hashed it before it can be
  // activated.
  if (!paths.contains(executable))
    return base::Errorf("server executable {} is not declared in files", base::Quote(executable));
  if (!cli_executable.empty() && !paths.contains(cli_executable))
    return base::Errorf("CLI executable {} is not declared in files", base::Quote(cli_executable));
  KELTO_TRY(CheckPackagePath(executable));
  if (!cli_executable.empty()) KELTO_TRY(CheckPackagePath(cli_executable));
  // Empty library entries are skipped here, and Abs later turns them into "".
  for (const std::string& lib : library_paths)
    if (!lib.empty()) KELTO_TRY(CheckPackagePath(lib));
  return {};
}

base::Result<Metadata> ParseMetadata(std::string_view text) {
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(text));
  Metadata m;
  // Decoding checks only shape; callers run Validate before relying on the fields.
  KELTO_TRY(base::DecodeJson(j, &m));
  return m;
}

// Import compares two metadata records by this formatted text.
std::string FormatMetadata(const Metadata& m) { return base::ToJSON(base::EncodeJson(m), 2); }

base::Status CheckPackagePath(std::string_view path) {
  // A NUL byte is refused explicitly, alongside empty and absolute paths.
  if (path.empty() || path.find('\0') != std::string_view::npos || base::IsAbsPath(path))
    return base::Fail("path must be relative");
  std::string clean = base::CleanPath(path);
  // Cleaning comes first: "bin/../x" cleans to "x" and passes, while "../x" and "a/.." (cleaned to
  // ".") are refused.
  if (clean == "." || !base::IsLocal(clean)) return base::Fail("path escapes package");
  return {};
}

// ---------------------------------------------------------------- layout

std::string Root(const std::string& home) { return layout::Home{home}.RuntimesDir(); }

std::string InstallPath(const std::string& home, const Metadata& m) {
  // The folder segments match those of ID, which is what lets Resolve check an id against its
  // path.
  return base::JoinPath(
      base::JoinPath(Root(home), m.engine, m.version),
      base::JoinPath(m.os, m.arch, std::string(base::Digest::WithoutPrefix(m.payload_digest))));
}

std::string CurrentPath(const std::string& home, std::string_view engine) {
  return layout::Home{home}.RuntimePointer(engine);
}

std::string Abs(const std::string& dir, std::string_view rel) {
  // An empty relative path stays "", so a build without a CLI writes an empty cli into
  // current.json.
  if (rel.empty()) return "";
  return base::AbsPath(base::JoinPath(dir, rel));
}

std::vector<std::string> AbsAll(const std::string& dir, const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  out.reserve(rels.size());
  for (const auto& r : rels) out.push_back(Abs(dir, r));
  return out;
}

std::vector<std::string> NoticeFiles(const std::string& dir, const Metadata& m) {
  std::vector<std::string> out;
  for (const std::string& n : m.notices) {
    // Notice paths that fail the package check, and notices absent on disk, are left out without
    // an error.
    if (!CheckPackagePath(n)) continue;
    std::string path = base::JoinPath(dir, n);
    if (base::Exists(path)) out.push_back(path);
  }
  return out;
}

// ---------------------------------------------------------------- operations

base::Status VerifyDir(const base::Context& ctx, const std::string& dir, const Metadata& m) {
  // The payload digest covers the bytes of all declared files concatenated in metadata order, so
  // reordering files changes it; each file also gets its own digest through the tee.
  crypto::HashingSink payload;
  for (const File& f : m.files) {
    std::string path = base::JoinPath(dir, f.path);
    auto info = base::Stat(path);
    if (!info) return base::Errorf("required file {}: {}", f.path, info.error().message());
    // Size and type are checked before reading, so a file of the wrong size is refused without
    // being hashed.
    if (!info->IsRegular() || info->size != static_cast<uint64_t>(f.size))
      return base::Errorf("file {} size/type mismatch", f.path);
    KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::OpenRegular(path));
    crypto::HashingSink one;
    base::TeeSink both(one, payload);
    KELTO_TRY(base::Copy(ctx, in, both));
    KELTO_TRY_ASSIGN(base::Digest got, one.Finish());
    if (got.hex() != base::Digest::WithoutPrefix(f.sha256))
      return base::Errorf("file {} digest mismatch", f.path);
  }
  KELTO_TRY_ASSIGN(base::Digest all, payload.Finish());
  if (all.hex() != base::Digest::WithoutPrefix(m.payload_digest))
    return base::Fail("runtime payload digest mismatch");
  // Whatever else lies in the folder would be loaded or run unchecked.
  std::set<std::string> declared;
  // Declared paths are cleaned so that an entry like "./bin/x" matches the walked path "bin/x".
  for (const File& f : m.files) declared.insert(base::CleanPath(f.path));
  return CheckUndeclared(dir, "", declared);
}

base::Result<Installed> Import(const base::Context& ctx, const std::string& home,
                               const std::string& archive) {
  std::string root = Root(home);
  KELTO_TRY(base::MakeDirs(root, kDirMode));
  // The staging folder lies inside the runtimes root, so the later Rename stays within one file
  // system; the Release below is what keeps it once renamed.
  KELTO_TRY_ASSIGN(base::TempDir staging, base::TempDir::Make(".import-", root));
  // Becomes the install folder as it stands.
  KELTO_TRY(base::EnsureDir(staging.path(), kDirMode));

  KELTO_TRY_ASSIGN(std::optional<Metadata> m, Unpack(ctx, archive, staging.path()));
  // Validation and verification both run on the staging folder before anything appears at the
  // install path.
  if (!m) return base::Fail("runtime archive has no runtime.json");
  KELTO_TRY(m->Validate());
  KELTO_TRY(VerifyDir(ctx, staging.path(), *m));

  std::string dest = InstallPath(home, *m);
  KELTO_TRY(base::MakeDirs(base::DirPath(dest), kDirMode));
  // Any Lstat failure counts as no install yet, and the verified staging folder is renamed into
  // place.
  if (!base::Lstat(dest)) {
    KELTO_TRY(base::Rename(staging.path(), dest));
    staging.Release();
  } else if (auto st = VerifyDir(ctx, dest, *m); !st) {
    return base::Wrap(st.error(), "installed runtime is corrupt");
  } else if (auto have = ReadMetadata(base::JoinPath(dest, kMetadataName));
             !have || FormatMetadata(*have) != FormatMetadata(*m)) {
    // Same files, other metadata: keeping either silently would misstate
    // one of them.
    return base::Errorf(
        "runtime {} is already installed with a different runtime.json; remove {} to install "
        "this one",
        m->ID(), dest);
  }
  return Installed{m->ID(), dest, std::move(*m)};
}

base::Result<Resolved> Resolve(const std::string& home, const std::string& id) {
  std::string root = Root(home);
  std::string path = base::JoinPath(root, id);
  auto rel = RelativeBelow(root, path);
  // An id such as "../../x" cleans to a path outside the root, so RelativeBelow or IsLocal refuses
  // it before any file is read.
  if (!rel || !base::IsLocal(*rel)) return base::Fail("invalid runtime id");
  KELTO_TRY_ASSIGN(Metadata m, ReadMetadata(base::JoinPath(path, kMetadataName)));
  KELTO_TRY(m.Validate());
  // The id must equal the one rebuilt from the metadata, so a folder moved or renamed within the
  // tree is refused.
  if (m.ID() != id) return base::Fail("runtime identity does not match its path");
  return Resolved{std::move(path), std::move(m)};
}

base::Result<Installed> Verify(const base::Context& ctx, const std::string& home,
                               const std::string& id) {
  KELTO_TRY_ASSIGN(Resolved r, Resolve(home, id));
  KELTO_TRY(VerifyDir(ctx, r.path, r.metadata));
  // The given id is returned as is; Resolve has already checked that it equals the metadata's ID.
  return Installed{id, std::move(r.path), std::move(r.metadata)};
}

base::Result<Metadata> VerifyDirectory(const base::Context& ctx, const std::string& dir) {
  KELTO_TRY_ASSIGN(Metadata m, ReadMetadata(base::JoinPath(dir, kMetadataName)));
  KELTO_TRY(m.Validate());
  KELTO_TRY(VerifyDir(ctx, dir, m));
  return m;
}

namespace {

// Every valid runtime.json below `dir`, in lexical order of the walk; links
// to folders are not followed.
void Collect(const std::string& dir, std::vector<Installed>* out) {
  // Unreadable folders and entries are skipped, so listing never fails.
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string path = base::JoinPath(dir, name);
    auto info = base::Lstat(path);
    if (!info) continue;
    if (info->IsDir()) {
      Collect(path, out);
    } else if (name == kMetadataName) {
      auto m = ReadMetadata(path);
      // Invalid or unreadable metadata is skipped without a report.
      if (!m || !m->Validate()) continue;
      std::string id = m->ID();
      // Unlike Resolve, this does not check the id against the folder it was found in.
      out->push_back(Installed{std::move(id), dir, std::move(*m)});
    }
  }
}

}  // namespace

std::vector<Installed> List(const std::string& home) {
  std::vector<Installed> out;
  Collect(Root(home), &out);
  // The stable sort keeps the walk order among entries with equal ids.
  std::stable_sort(out.begin(), out.end(),
                   [](const Installed& a, const Installed& b) { return a.id < b.id; });
  return out;
}

base::Status Compatible(std::string_view os, std::string_view arch, const Metadata& m) {
  // Only os and arch are compared; accelerator and libc are not checked here.
  if (m.os != os || m.arch != arch)
    return base::Errorf("runtime targets {}/{}, host is {}/{}", m.os, m.arch, os, arch);
  return {};
}

base::Status HostCompatible(const Metadata& m) {
  return Compatible(platform::HostOS(), platform::HostArch(), m);
}

base::Status Activate(const std::string& home, const std::string& id) {
  KELTO_TRY_ASSIGN(Resolved r, Resolve(home, id));
  const Metadata& m = r.metadata;
  KELTO_TRY(HostCompatible(m));
  // Paths are made absolute against the resolved folder, and a build without a CLI keeps cli
  // empty.
  Current doc{
      .name = m.engine,
      .version = m.version,
      .cli = Abs(r.path, m.cli_executable),
      .server = Abs(r.path, m.executable),
      .activated_at = base::Time::Now().UTC(),
      .id = id,
      .library_paths = AbsAll(r.path, m.library_paths),
  };
  // As an activation, the file gets sorted keys and mode 0600 and is synced before it replaces the
  // earlier one.
  return WriteCurrent(home, m.engine, doc, CurrentWriter::kActivate);
}

}  // namespace kelto::runtime
