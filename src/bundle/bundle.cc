/*
 * Builds a deployment bundle for one unit. Export first runs every check: the target string, the
 * target executable's ELF header, runtime compatibility and path characters, the unit's offline
 * readiness and its name and version. Only then does it fill an owned temporary folder with the
 * executable, a handle-based copy of the runtime, the exported unit and the runtime's notices.
 * Last it writes bundle.json and the launcher and packs the folder into a gzip tar. LauncherSafe
 * guards every value the launcher script interpolates, and ElfMachine with the machine table backs
 * CheckKeltoBinary and its messages.
 */
#include "bundle/bundle.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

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
#include "manifest/manifest.h"
#include "platform/dirhandle.h"
#include "platform/owned_temp.h"
#include "unit/export.h"
#include "unit/local.h"
#include "unit/oci.h"
#include "unit/offline.h"

namespace kelto::bundle {
namespace {

constexpr uint32_t kDirMode = 0755;
// Serves both as the mode of bin/kelto and run and as the mask on runtime file modes.
constexpr uint32_t kExecMode = 0755;
constexpr uint32_t kFileMode = 0644;

// ELF header fields read by CheckKeltoBinary (offsets in the identification
// and the header, the same for 32- and 64-bit files).
constexpr size_t kClassAt = 4;
constexpr size_t kDataAt = 5;
constexpr size_t kVersionAt = 6;
constexpr size_t kMachineAt = 18;
constexpr uint16_t kX86_64 = 62;
constexpr uint16_t kAArch64 = 183;

struct MachineRow {
  uint16_t number;
  std::string_view name;
};

// The machines a kelto build may come for, and their neighbours that a
// wrong download most likely is.
constexpr MachineRow kMachines[] = {
    {0, "EM_NONE"},      {2, "EM_SPARC"},        {3, "EM_386"},     {4, "EM_68K"},
    {8, "EM_MIPS"},      {10, "EM_MIPS_RS3_LE"}, {15, "EM_PARISC"}, {18, "EM_SPARC32PLUS"},
    {20, "EM_PPC"},      {21, "EM_PPC64"},       {22, "EM_S390"},   {40, "EM_ARM"},
    {42, "EM_SH"},       {43, "EM_SPARCV9"},     {50, "EM_IA_64"},  {62, "EM_X86_64"},
    {183, "EM_AARCH64"}, {243, "EM_RISCV"},      {247, "EM_BPF"},   {258, "EM_LOONGARCH"},
};

// The machine number of the ELF file at `path`, from its header.
base::Result<uint16_t> ElfMachine(const std::string& path) {
  KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::OpenRegular(path));
  // kMachineAt + 2 = 20 bytes: enough to reach the two-byte machine field at offset 18.
  std::array<unsigned char, kMachineAt + 2> h{};
  KELTO_TRY_ASSIGN(size_t n, base::ReadFull(in, reinterpret_cast<char*>(h.data()), h.size()));
  // The magic is tested before the length, so a short file that is not ELF reports a bad magic
  // number, not an early end of file.
  if (n < 4 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
    return base::Fail("bad magic number", base::Code::kInvalid);
  // The magic matched but the header stops before the machine field.
  if (n < h.size()) return base::Unexpected(base::UnexpectedEOF());
  // ELF class 1 or 2 (32- or 64-bit) and data encoding 1 or 2 (little- or big-endian) are the only
  // defined values.
  if (h[kClassAt] != 1 && h[kClassAt] != 2)
    return base::Errorf(base::Code::kInvalid, "unknown ELF class {}", h[kClassAt]);
  if (h[kDataAt] != 1 && h[kDataAt] != 2)
    return base::Errorf(base::Code::kInvalid, "unknown ELF data encoding {}", h[kDataAt]);
  if (h[kVersionAt] != 1)
    return base::Errorf(base::Code::kInvalid, "unknown ELF version {}", h[kVersionAt]);
  uint16_t lo = h[kMachineAt], hi = h[kMachineAt + 1];
  // Data encoding 1 is little-endian, so the low byte comes first. For example, bytes 0xB7 0x00
  // give 183, kAArch64; the same bytes in a big-endian file would give 0xB700.
  return static_cast<uint16_t>(h[kDataAt] == 1 ? (hi << 8 | lo) : (lo << 8 | hi));
}

base::Status CheckTarget(std::string_view target, std::string* os, std::string* arch) {
  // Exactly two non-empty parts: "linux/amd64" gives os "linux" and arch "amd64", while "linux",
  // "/amd64" and "linux/amd64/x" are refused.
  std::vector<std::string> parts = base::Split(target, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
    return base::Fail("target must be os/arch", base::Code::kInvalid);
  *os = parts[0];
  *arch = parts[1];
  return {};
}

// Every value of the runtime that the launcher names.
base::Status CheckRuntimePaths(const runtime::Metadata& m) {
  // The executable is always checked, so an empty one fails LauncherSafe. The CLI executable is
  // checked only when set, and every library path is checked.
  std::vector<std::string> paths = {m.executable};
  if (!m.cli_executable.empty()) paths.push_back(m.cli_executable);
  paths.insert(paths.end(), m.library_paths.begin(), m.library_paths.end());
  for (const std::string& p : paths)
    if (!LauncherSafe(p))
      return base::Errorf(base::Code::kInvalid, "runtime path {} cannot be used in a bundle",
                          base::Quote(p));
  return {};
}

base::Status CheckUnitRef(const manifest::Manifest& m) {
  if (!manifest::ValidUnitName(m.name))
    return base::Errorf(base::Code::kInvalid, "unit name {} cannot be used in a bundle",
                        base::Quote(m.name));
  if (!LauncherSafe(m.version))
    return base::Errorf(base::Code::kInvalid, "unit version {} cannot be used in a bundle",
                        base::Quote(m.version));
  return {};
}

// Copies the runtime package folder `from` (a handle, so no link is ever
// followed) into `to`: folders 0755, regular files with their permission
// bits limited to 0755, anything else refused. `rel` names `from` inside
// the package in messages.
base::Status CopyRuntime(const base::Context& ctx, const platform::DirHandle& from,
                         const std::string& to, const std::string& rel) {
  // Recurses through handles opened from their parent, so each level is listed from the folder
  // actually opened and not from a path that could be swapped.
  KELTO_TRY_ASSIGN(auto items, from.List());
  for (const platform::DirItem& item : items) {
    KELTO_TRY(ctx.Check());
    // The package-relative name for messages, such as "lib/libx.so".
    std::string name = rel.empty() ? item.name : rel + "/" + item.name;
    std::string dest = base::JoinPath(to, item.name);
    if (item.kind == base::FileKind::kDirectory) {
      KELTO_TRY(base::EnsureDir(dest, kDirMode));
      KELTO_TRY_ASSIGN(platform::DirHandle sub, from.OpenDir(item.name));
      KELTO_TRY(CopyRuntime(ctx, sub, dest, name));
    } else if (item.kind == base::FileKind::kRegular) {
      KELTO_TRY_ASSIGN(base::FileSource in, from.OpenFile(item.name));
      // The permission bits are masked with 0755: a 0777 file becomes 0755, a 0644 one stays 0644,
      // and write bits for group and others are dropped.
      base::AtomicFile out = base::AtomicFile::InFolder(to, ".copy-", item.mode & kExecMode);
      KELTO_TRY(out.CopyFrom(ctx, in));
      // Replace::kNo makes an existing destination an error rather than overwriting it.
      KELTO_TRY(out.CommitAs(dest, base::Replace::kNo));
    } else {
      return base::Errorf(base::Code::kInvalid, "runtime contains unsupported file {}", name);
    }
  }
  return {};
}

// The models an unsealed unit expects on the target, in manifest order.
std::vector<Model> PinnedModels(const manifest::Manifest& m) {
  std::vector<Model> out;
  for (const manifest::Model& model : m.models) {
    std::string digest = model.sha256;
    // A bare hex digest gets base::Digest::kPrefix, so bare and prefixed manifest digests give the
    // same text.
    if (!digest.starts_with(base::Digest::kPrefix)) digest.insert(0, base::Digest::kPrefix);
    out.push_back({model.id, model.source, digest});
  }
  return out;
}

}  // namespace

std::string FormatManifest(const Manifest& m) { return base::ToJSON(base::EncodeJson(m), 2); }

bool LauncherSafe(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // These characters cannot end the double-quoted strings of the launcher or start a shell
    // expansion there, since $, quotes, backticks and spaces are all refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == ':' || c == '@' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string MachineName(uint16_t machine) {
  // Linear search; a number not in the table, such as 999, comes back as "999".
  for (const MachineRow& row : kMachines)
    if (row.number == machine) return std::string(row.name);
  return std::to_string(machine);
}

base::Status CheckKeltoBinary(const std::string& path, std::string_view os, std::string_view arch) {
  // The OS is checked before the file is read. The architecture is mapped only after the ELF
  // header has been read, so a non-ELF file reports its ELF error even for an unsupported arch.
  if (os != "linux")
    return base::Errorf(base::Code::kInvalid,
                        "deployment bundles currently support linux targets, got {}", os);
  auto machine = ElfMachine(path);
  if (!machine) return base::Wrap(machine.error(), "target KeltoVan binary is not Linux ELF");
  uint16_t want = 0;
  if (arch == "amd64") {
    want = kX86_64;
  } else if (arch == "arm64") {
    want = kAArch64;
  } else {
    return base::Errorf(base::Code::kInvalid, "unsupported Linux bundle architecture {}", arch);
  }
  if (*machine != want)
    return base::Errorf(base::Code::kInvalid,
                        "target KeltoVan binary architecture is {}, expected {}",
                        MachineName(*machine), arch);
  return {};
}

std::string LauncherScript(std::string_view ref, const runtime::Metadata& m) {
  // The unit name is the part before the first ':': "agent:1.0" gives "agent", and a ref with no
  // ':' is used whole.
  std::string_view name = ref.substr(0, ref.find(':'));
  std::string s;
  s += "#!/bin/sh\n";
  // -e stops the launcher at the first failing step, such as a failed verify-dir or import; -u
  // stops it on an unset variable.
  s += "set -eu\n";
  // The absolute folder holding the script. CDPATH is emptied so cd neither searches elsewhere nor
  // prints the folder into the captured output.
  s += "BASE=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n";
  // A KELTOVAN_HOME already set is kept; otherwise the state folder inside the bundle is used.
  s += "export KELTOVAN_HOME=\"${KELTOVAN_HOME:-$BASE/state}\"\n";
  s += "mkdir -p \"$KELTOVAN_HOME\"\n";
  // Verification runs before any runtime path is exported or run.
  s += "\"$BASE/bin/kelto\" runtime verify-dir \"$BASE/runtime\" >/dev/null\n";
  s += fmt::format("export KELTOVAN_LLAMA_SERVER=\"$BASE/runtime/{}\"\n", m.executable);
  s += fmt::format("export KELTOVAN_LLAMA_CLI=\"$BASE/runtime/{}\"\n", m.cli_executable);
  if (!m.library_paths.empty()) {
    std::vector<std::string> dirs;
    for (const std::string& p : m.library_paths) dirs.push_back("$BASE/runtime/" + p);
    // The doubled braces are fmt's escape for literal braces. The result prepends the bundle's
    // library folders and adds ":$LD_LIBRARY_PATH" only when that is set and not empty, so no
    // empty entry is left.
    s += fmt::format("export LD_LIBRARY_PATH=\"{}${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}}\"\n",
                     base::Join(dirs, ":"));
  }
  s += fmt::format("\"$BASE/bin/kelto\" import \"$BASE/agent/{}.klv\" >/dev/null\n", name);
  // exec replaces the shell, so the runner gets the launcher's process and signals, with the
  // user's arguments passed through.
  s += fmt::format(
      "exec \"$BASE/bin/kelto\" run --no-daemon --backend llama.cpp/server \"{}\" \"$@\"\n", ref);
  return s;
}

base::Result<std::string> FileSHA(const base::Context& ctx, const std::string& path) {
  KELTO_TRY_ASSIGN(base::Digest d, crypto::HashFile(ctx, path));
  return std::string(d.hex());
}

base::Status CopyFile(const base::Context& ctx, const std::string& from, const std::string& to,
                      uint32_t mode) {
  KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::OpenRegular(from));
  // The temporary file is made in the destination's folder, so the final rename stays within one
  // file system.
  base::AtomicFile out = base::AtomicFile::InFolder(base::DirPath(to), ".copy-", mode);
  KELTO_TRY(out.CopyFrom(ctx, in));
  return out.CommitAs(to, base::Replace::kNo);
}

base::Status WriteTGZ(const base::Context& ctx, const std::string& dir, const std::string& output) {
  KELTO_TRY_ASSIGN(base::OutputFile file, base::OutputFile::Open(output, kFileMode));
  archive::GzipWriter gz(file);
  // The gzip stream is closed, writing its trailer, before the output file is committed, so a
  // committed file holds a complete archive.
  KELTO_TRY(unit::TarDirTo(ctx, dir, gz, unit::FolderSlash::kYes));
  KELTO_TRY(gz.Close());
  return file.Commit();
}

base::Result<Manifest> Export(const base::Context& ctx, const store::Store& store,
                              std::string_view ref, std::string_view target,
                              std::string_view runtime_id, const std::string& kelto,
                              const std::string& output) {
  // Every check comes before anything is written.
  if (output.empty() || kelto.empty())
    return base::Fail("output and target KeltoVan binary are required", base::Code::kInvalid);
  // CheckTarget fills os and arch, which CheckKeltoBinary and runtime::Compatible then use.
  std::string os, arch;
  KELTO_TRY(CheckTarget(target, &os, &arch));
  KELTO_TRY(CheckKeltoBinary(kelto, os, arch));
  auto rt = runtime::Resolve(store.root, std::string(runtime_id));
  if (!rt) return base::Wrap(rt.error(), "resolve runtime");
  KELTO_TRY(runtime::Compatible(os, arch, rt->metadata));
  KELTO_TRY(CheckRuntimePaths(rt->metadata));
  KELTO_TRY(unit::ValidateOfflineAgent(ctx, store, ref, target));
  KELTO_TRY_ASSIGN(unit::Resolved unit, unit::Resolve(ctx, store, ref));
  KELTO_TRY(CheckUnitRef(unit.manifest));
  std::vector<Model> models;
  // A sealed unit lists no models; any other unit records its manifest models with normalized
  // digests.
  if (unit.image.Annotation(unit::kAnnotationSealed) != "true")
    models = PinnedModels(unit.manifest);
  const std::string unit_digest = unit.descriptor.digest;

  // The staging folder is made only after every check has passed, so a failed check writes
  // nothing.
  KELTO_TRY_ASSIGN(base::TempDir tmp, platform::MakeOwnedTempDir(platform::OwnedTemp::kBundle));
  auto at = [&](std::string_view rel) { return base::JoinPath(tmp.path(), rel); };
  // All four folders are created even when empty, such as licenses when no notice exists.
  for (const char* dir : {"bin", "runtime", "agent", "licenses"})
    KELTO_TRY(base::EnsureDir(at(dir), kDirMode));

  KELTO_TRY(CopyFile(ctx, kelto, at("bin/kelto"), kExecMode));
  {
    // The runtime folder handle lives only for the copy.
    KELTO_TRY_ASSIGN(platform::DirHandle pkg, platform::DirHandle::Open(rt->path));
    KELTO_TRY(CopyRuntime(ctx, pkg, at("runtime"), ""));
  }
  // The artifact is tagged by its manifest inside, whatever `ref` was, so
  // the launcher's run of name:version finds it on the target.
  const std::string unit_ref = unit.manifest.Ref();
  KELTO_TRY(
      unit::ExportFile(ctx, store, ref, at("agent/" + unit.manifest.name + ".klv"), unit_ref));
  // Notices are optional: missing ones, and a second one of the same base
  // name, are passed over. They are read from the copy, which holds no
  // links.
  for (const std::string& notice : runtime::NoticeFiles(at("runtime"), rt->metadata)) {
    (void)CopyFile(ctx, notice, base::JoinPath(at("licenses"), base::BasePath(notice)), kFileMode);
  }
  // Cancellation is checked again before the unit and runtime copies are followed by hashing the
  // executable.
  KELTO_TRY(ctx.Check());
  KELTO_TRY_ASSIGN(std::string kelto_sha, FileSHA(ctx, at("bin/kelto")));

  Manifest m;
  m.schema = std::string(kSchema);
  m.unit = unit_ref;
  m.unit_digest = unit_digest;
  m.runtime_id = rt->metadata.ID();
  m.runtime_digest = rt->metadata.payload_digest;
  m.target = std::string(target);
  m.kelto_sha256 = kelto_sha;
  // Going through whole Unix seconds drops any fraction, so created is to the second.
  m.created = base::FormatRFC3339(base::Time::FromUnix(base::Time::Now().unix_seconds));
  m.host_dependencies = rt->metadata.host_dependencies;
  m.models = std::move(models);
  // Exclusive writes fail if the staging folder already holds either name.
  KELTO_TRY(base::WriteFileExclusive(at("bundle.json"), FormatManifest(m), kFileMode));
  KELTO_TRY(base::WriteFileExclusive(at("run"), LauncherScript(unit_ref, rt->metadata), kExecMode));
  // The archive is written from the staging folder, whose entries are named relative to its root.
  KELTO_TRY(WriteTGZ(ctx, tmp.path(), output));
  return m;
}

}  // namespace kelto::bundle
