#pragma once

// What the studio's editor does with a project's files, apart from HTTP:
// the report of a workflow text (its workflow, order and diagnostics), the
// workflow written back from the page's JSON, the view and the rewrite of
// an agent's own unit, and the studio's settings file. The routes in
// editor_routes.cc answer with these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "manifest/manifest.h"
#include "workflow/spec.h"

namespace kelto::studio {

// A refusal a route answers with: its status and the message of {"error"}.
struct Refusal {
  int status = 400;
  std::string message;
};
template <typename T>
using Answer = std::expected<T, Refusal>;
inline std::unexpected<Refusal> Refuse(int status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// ---------------------------------------------------------------- workflows

// The editor's view of a workflow text.
struct Report {
  std::optional<workflow::Spec> spec;             // left out when absent
  std::string yaml;                               // left out when empty
  std::optional<std::vector<std::string>> order;  // left out when absent
  std::vector<workflow::Diagnostic> diagnostics;  // [] when there is none
};
base::Json ToJson(const Report& r);

// ---------------------------------------------------------------- versions

// The version of a project file as a page read it, which the page sends
// back with its save so that a file changed elsewhere meanwhile is not
// overwritten: "sha256:<hex>" of its bytes, "" for a file that does not
// exist.
std::string FileVersion(const std::optional<std::string>& bytes);

// The refusal (409) of a save whose file `file` (as the project names it)
// is no longer at the version the page read.
Refusal ChangedElsewhere(std::string_view file);

// Whether a save that read the file at `version` (none: the caller did not
// say) may replace the file whose bytes are now `current`.
bool StillAt(const std::optional<std::string>& version, const std::optional<std::string>& current);

// Whether a line of `text`, trimmed, begins with "#".
bool HasComments(std::string_view text);

// The workflow the text reads as (when it does), its problems, and the run
// order when there are none.
Report Diagnose(std::string_view text);

// The longest agent name the editor writes, in characters: a longer one
// runs off every view that shows it.
inline constexpr size_t kMaxAgentName = 64;

// The workflow the page sends, written as YAML, with its report
// ("yaml", "order", "diagnostics"). `body` is the request body, {"spec":
// workflow}; a key the workflow's records do not declare, at any depth, is
// refused with 400 "invalid workflow: <why>", an agent name longer than
// kMaxAgentName characters with 400 "the agent name <name> is longer than
// 64 characters; give it a shorter one". apiVersion and kind are always the
// format's.
Answer<Report> Render(std::string_view body);
// The same for a body already read as JSON.
Answer<Report> RenderValue(base::Json body);

// ---------------------------------------------------------------- units

// The source of a model that has none yet; the views show it as "".
inline constexpr std::string_view kNoModelYet = "choose-a-model";

// The editor's view of an agent's unit.
struct UnitView {
  bool exists = false;
  bool editable = false;
  std::string reason;
  std::string ref;  // "./agents/<agent>"
  std::string prompt;
  std::string model;
  int64_t context = 0;
  base::List<std::string> prefer;  // null when the unit states none
  std::string version;             // FileVersion of the unit file; "" (left out): none

  template <typename V>
  void Fields(V& v) {
    v("exists", exists);
    v("editable", editable);
    v("reason", reason, base::kOmitEmpty);
    v("ref", ref);
    v("prompt", prompt);
    v("model", model);
    v("context", context);
    v("prefer", prefer);
    v("version", version, base::kOmitEmpty);
  }
};

// Whether `agent` may name a unit file: a letter or "_", then up to 63
// letters, digits or "_".
bool ValidAgentName(std::string_view agent);

// A unit's bytes read strictly as a manifest (undeclared keys refused) and
// validated as written, without defaults. The error is the decoding's or
// the validation's.
base::Result<manifest::Manifest> LoadUnit(std::string_view bytes);

// The first meaningful line of an error text: trimmed, without a leading
// "- ", neither empty nor the "invalid manifest" heading; else the whole
// text.
std::string FirstLine(std::string_view error_text);

// The unit name made from an agent name: "_" as "-", lower case, other
// runs of characters as "-", no "-" at either end; "agent" when nothing is
// left. Fact_Checker gives fact-checker.
std::string UnitName(std::string_view agent);

// The unit a new agent starts with: one model "main" without a source yet,
// a chat entrypoint, the CPU preferred.
manifest::Manifest NewUnit(std::string_view agent);

// The view of an agent's unit.
UnitView ViewOf(std::string_view agent, const manifest::Manifest& m);
// The view of an agent whose unit file is missing, or does not load.
UnitView MissingUnitView(std::string_view agent);
UnitView BrokenUnitView(std::string_view agent, std::string_view error_text);

// What the page changes of a unit; an absent value leaves it as it is.
// `version` is the file's version as the page read it (none: not checked).
struct UnitEdit {
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<int64_t> context;
  std::optional<std::string> version;
};
// Reads {"prompt", "model", "context", "version"}, each optional (null
// counts as absent); other keys are ignored.
base::Result<UnitEdit> ParseUnitEdit(const base::Json& body);

// The unit after the edit: `current` is the file's bytes, or none for a
// new agent. Refusals: 409 for a file with problems or one the editor may
// not change, 400 for a negative context or a unit that does not validate.
// A model source that changes drops the old pin (sha256, size_bytes).
Answer<manifest::Manifest> EditUnit(std::string_view agent,
                                    const std::optional<std::string>& current,
                                    const UnitEdit& edit);

// The manifest as the editor writes it: four spaces a level, keys in
// declared order, empty optional keys left out.
base::Result<std::string> UnitYaml(const manifest::Manifest& m);

// ---------------------------------------------------------------- settings

// The settings file in the home directory's root.
std::string SettingsPath(const std::string& home_root);
// The model folders to scan: those given at start, then the settings'.
std::vector<std::string> AllDirs(const std::vector<std::string>& fixed_dirs,
                                 const std::string& home_root);
// Its model folders; none when the file is missing, unreadable, larger than
// 65,536 bytes or malformed (not {"model_dirs": [...]}, more than 16
// folders, or a folder that is not an absolute path).
std::optional<std::vector<std::string>> LoadSettings(const std::string& home_root);
// At most 16 absolute paths of existing folders, each cleaned; order and
// duplicates kept. 400 otherwise.
Answer<std::vector<std::string>> CleanModelDirs(const std::vector<std::string>& dirs);
// The settings file's bytes for these folders: {"model_dirs":[...]}.
std::string SettingsBytes(const std::vector<std::string>& dirs);

}  // namespace kelto::studio
