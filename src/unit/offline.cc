/*
 * Decides whether a unit in the store can run without network access, in one of three modes:
 * export, bundle or fleet. CheckOffline first picks the declared installation target. It then
 * checks sealing and the count of model layers from the image manifest. Next it unpacks only the
 * source layers into an owned temporary directory and runs Checker's passes over those files. All
 * problems are collected in a fixed order and reported together in one error rather than stopping
 * at the first. The Validate wrappers resolve the reference and supply the unpack step.
 */
#include "unit/offline.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/owned_temp.h"
#include "unit/local.h"
#include "unitdocs/sources.h"

namespace kelto::unit {
namespace {

// This target has three parts, so in ChooseTarget it matches only a declaration whose full
// os/arch/device form equals it.
constexpr std::string_view kFleetTarget = "linux/amd64/cpu";

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so an s shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::string FullForm(const manifest::InstallTarget& t) {
  std::string s = t.os + "/" + t.arch;
  // Example: os "linux", arch "arm64", no device gives "linux/arm64"; with device "gpu" it gives
  // "linux/arm64/gpu".
  if (!t.device.empty()) s += "/" + t.device;
  return s;
}

// The declaration `target` names: the one whose "os/arch/device" or
// "os/arch" it equals, or the only one when it is empty.
base::Result<manifest::InstallTarget> ChooseTarget(const manifest::Manifest& m,
                                                   std::string_view target) {
  const manifest::InstallTarget* chosen = nullptr;
  for (const auto& t : m.installation.targets) {
    // With target "linux/amd64", both linux/amd64/cpu and linux/amd64/gpu match, which gives the
    // error below. An empty target matches every declaration, so it succeeds only when exactly one
    // is declared.
    bool match = target.empty() || target == FullForm(t) || target == t.os + "/" + t.arch;
    if (!match) continue;
    if (chosen != nullptr)
      return base::Errorf(
          "offline export target {} matches multiple declarations; choose a full "
          "os/arch/device target",
          base::Quote(target));
    chosen = &t;
  }
  // Also reached when installation.targets is empty.
  if (chosen == nullptr)
    return base::Errorf("offline export target {} is not declared in installation.targets",
                        base::Quote(target));
  return *chosen;
}

// A program found on the host: an absolute path, or a bare name without a
// slash or backslash.
bool IsHostCommand(std::string_view cmd) {
  // A relative path with a separator, such as "bin/tool", is therefore treated as shipped in the
  // unit.
  return base::IsAbsPath(cmd) || cmd.find_first_of("/\\") == std::string_view::npos;
}

// The lower-cased extension of the last component ("/" or "\" separated),
// from its last "."; empty without one.
std::string CommandExt(std::string_view cmd) {
  auto slash = cmd.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? cmd : cmd.substr(slash + 1);
  auto dot = last.rfind('.');
  // Example: "dir/Run.PY" gives ".py", and "tool" gives "". "a.b/c" gives "" because only the last
  // component is searched.
  return dot == std::string_view::npos ? "" : base::ToLower(last.substr(dot));
}

// One pass of the rules over one unit, collecting problems in order.
class Checker {
 public:
  Checker(const manifest::Manifest& m, std::string src, OfflineMode mode)
      : m_(m), src_(std::move(src)), mode_(mode) {}

  // Returns a reference so CheckOffline can seed the list with problems it found first.
  std::vector<std::string>& problems() { return problems_; }

  void Runtime() {
    // The runtime bundle is required only in export mode.
    if (mode_ != OfflineMode::kExport) return;
    const auto& rt = m_.installation.runtime;
    if (!rt) {
      Add("no pinned installation.runtime bundle is declared");
      return;
    }
    // The path is cleaned first so that IsLocal sees a path like "a/../../x" as climbing out.
    std::string rel = base::CleanPath(rt->path);
    // A path that climbs out of the unit is not shipped in it, whatever
    // lies there on this host.
    base::Result<base::FileInfo> info = base::Fail("outside the unit");
    // Lstat does not follow a final symlink. A symlink there is neither a directory nor a regular
    // file, so it is reported below.
    if (base::IsLocal(rel)) info = base::Lstat(base::JoinPath(src_, rel));
    if (!info) {
      Add(fmt::format("runtime {} {} is missing at {}", rt->name, rt->version, rt->path));
    } else if (!info->IsDir() && !info->IsRegular()) {
      Add("installation.runtime.path is not a file or directory");
    }
  }

  void MCPServers() {
    // Each named MCP server is a problem, whatever the mode.
    for (const auto& name : m_.MCPNames()) {
      Add(fmt::format(
          "MCP server {} ({}) is externally resolved; bundle it as an inline tool for offline "
          "export",
          name, m_.mcp_servers.at(name).source));
    }
  }

  void EntrypointAndTools() {
    // Only bundle and fleet check this. Both need a chat entrypoint, and bundle also allows no
    // tools.
    if (mode_ == OfflineMode::kExport) return;
    if (m_.entrypoint.type != "chat") Add("deployment bundles support chat entrypoints");
    if (mode_ == OfflineMode::kBundle && !m_.tools.empty())
      Add("deployment bundles support chat agents without packaged tools; remove the tools "
          "from this unit to bundle it");
  }

  void Documents() {
    const auto& caps = m_.capabilities;
    // Only units that list the "documents" capability are checked here.
    if (std::find(caps.begin(), caps.end(), "documents") == caps.end()) return;
    if (mode_ != OfflineMode::kFleet) {
      Add("deployment bundles do not support documents units yet; release it with Fleet");
      return;
    }
    if (!m_.documents) {
      Add("a documents release answers from the documents it ships; list them in "
          "documents.sources");
      return;
    }
    // Sources are read from the unpacked files, and a failure's message becomes one problem.
    auto read = unitdocs::ReadSources(src_, m_.documents->sources);
    if (!read) Add(read.error().message());
  }

  void Commands() {
    // A script entrypoint is checked as a one-element command.
    if (m_.entrypoint.type == "script") Command("entrypoint", {m_.entrypoint.script});
    for (const auto& tool : m_.tools) Command("tool " + tool.name, tool.exec.command);
  }

 private:
  void Add(std::string problem) { problems_.push_back(std::move(problem)); }

  void Command(const std::string& label, const std::vector<std::string>& command) {
    // An empty command has nothing to check.
    if (command.empty()) return;
    const std::string& program = command[0];
    // Fleet allows host programs. There, only a shipped program, or a shipped script given to a
    // host interpreter, must be present.
    if (mode_ == OfflineMode::kFleet) {
      if (!IsHostCommand(program)) {
        ShippedFile(label, program);
      } else if (command.size() > 1 && !IsHostCommand(command[1])) {
        // An interpreter of the host running a script the unit ships.
        ShippedFile(label, command[1]);
      }
      return;
    }
    std::string ext = CommandExt(program);
    // A script extension is reported before the host-command check, so "/usr/bin/x.sh" is reported
    // as needing an interpreter.
    if (ext == ".js" || ext == ".py" || ext == ".sh" || ext == ".mjs") {
      Add(fmt::format("{} {} needs a host interpreter; bundle a target-native executable", label,
                      base::Quote(program)));
    } else if (IsHostCommand(program)) {
      Add(fmt::format("{} uses host command {}; use a unit-relative bundled executable", label,
                      base::Quote(program)));
    } else {
      ShippedFile(label, program);
    }
  }

  void ShippedFile(const std::string& label, const std::string& path) {
    std::string rel = base::CleanPath(path);
    if (!base::IsLocal(rel)) {
      Add(fmt::format("{} command escapes the unit", label));
      return;
    }
    auto info = base::Lstat(base::JoinPath(src_, rel));
    // A missing path or a directory fails. Any other kind of file, symlinks included, passes.
    if (!info || info->IsDir())
      Add(fmt::format("{} executable {} is not bundled", label, base::Quote(path)));
  }

  const manifest::Manifest& m_;
  std::string src_;
  OfflineMode mode_;
  std::vector<std::string> problems_;
};

}  // namespace

bool LinksOllamaOnly(const manifest::Manifest& m) {
  // A unit with no models is not Ollama-only.
  if (m.models.empty()) return false;
  return std::all_of(m.models.begin(), m.models.end(), [](const manifest::Model& model) {
    // Each model must be a fixed choice, come from an "ollama:" source and carry a sha256.
    return !model.Auto() && StartsWith(model.source, "ollama:") && !model.sha256.empty();
  });
}

base::Status CheckOffline(const base::Context& ctx, const manifest::Manifest& m,
                          const ImageManifest& image, const UnpackSourceFn& unpack,
                          std::string_view target, OfflineMode mode) {
  // A target that matches nothing, or more than one declaration, fails before anything is
  // unpacked.
  KELTO_TRY_ASSIGN(manifest::InstallTarget chosen, ChooseTarget(m, target));

  std::vector<std::string> problems;
  // Only the exact value "true" counts as sealed. An unsealed unit passes this check only in
  // bundle mode when every model is a pinned Ollama link.
  if (image.Annotation(kAnnotationSealed) != "true") {
    if (!(mode == OfflineMode::kBundle && LinksOllamaOnly(m)))
      problems.push_back("model weights are linked, not sealed (rebuild with --seal)");
  } else {
    int64_t required = 0;
    for (const auto& model : m.models)
      required += model.Auto() ? static_cast<int64_t>(model.candidates.size()) : 1;
    auto found = std::count_if(image.layers.begin(), image.layers.end(),
                               [](const Descriptor& d) { return d.media_type == kModelMediaType; });
    // Only too few layers is a problem; extra model layers pass.
    if (found < required)
      problems.push_back(
          fmt::format("artifact has {} of {} required model layer(s)", found, required));
  }

  KELTO_TRY(ctx.Check());
  KELTO_TRY_ASSIGN(base::TempDir tmp,
                   platform::MakeOwnedTempDir(platform::OwnedTemp::kOfflineCheck));
  // An unpack failure returns that error directly, without the problem list.
  KELTO_TRY(unpack(tmp.path()));

  Checker check(m, tmp.path(), mode);
  // The sealing problems are moved in first, so they lead the report.
  check.problems() = std::move(problems);
  check.Runtime();
  check.MCPServers();
  check.EntrypointAndTools();
  check.Documents();
  check.Commands();
  if (check.problems().empty()) return base::Ok();
  // Each problem is one indented "- " line under the chosen target's full form.
  return base::Errorf("offline package is incomplete for {}:\n  - {}", FullForm(chosen),
                      base::Join(check.problems(), "\n  - "));
}

namespace {

base::Status Validate(const base::Context& ctx, const store::Store& store, std::string_view ref,
                      std::string_view target, OfflineMode mode) {
  KELTO_TRY_ASSIGN(Resolved unit, Resolve(ctx, store, ref));
  // Captures ctx, store and ref by reference; it is called only while CheckOffline runs.
  auto unpack = [&](const std::string& dir) { return UnpackSource(ctx, store, ref, dir); };
  return CheckOffline(ctx, unit.manifest, unit.image, unpack, target, mode);
}

}  // namespace

base::Status ValidateOffline(const base::Context& ctx, const store::Store& store,
                             std::string_view ref, std::string_view target) {
  // Export mode: a pinned runtime is required, and entrypoint and tools are not checked.
  return Validate(ctx, store, ref, target, OfflineMode::kExport);
}

base::Status ValidateOfflineAgent(const base::Context& ctx, const store::Store& store,
                                  std::string_view ref, std::string_view target) {
  // Bundle mode: chat only, no tools, and unsealed units are allowed when every model is a pinned
  // Ollama link.
  return Validate(ctx, store, ref, target, OfflineMode::kBundle);
}

base::Status ValidateFleetAgent(const base::Context& ctx, const store::Store& store,
                                std::string_view ref) {
  // Fleet mode is always checked against kFleetTarget.
  return Validate(ctx, store, ref, kFleetTarget, OfflineMode::kFleet);
}

}  // namespace kelto::unit
