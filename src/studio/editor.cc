/*
 * Supports the studio editor's saves, workflow reports, unit edits and settings file. Saves use
 * optimistic checks: FileVersion digests the bytes a page read, StillAt compares that with the
 * file as it is now, and ChangedElsewhere is the 409 to send on a mismatch. RenderValue checks the
 * page's JSON workflow, marshals it to YAML and runs Diagnose on that text, so the report
 * describes exactly what would be written. EditUnit loads a unit through LoadUnit, applies
 * ViewOf's editability rules, then applies the edit; UnitYaml produces the bytes to store.
 * LoadSettings reads back what SettingsBytes writes, after CleanModelDirs has checked the folders.
 */
#include "studio/editor.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "layout/layout.h"
#include "strictyaml/strictyaml.h"

namespace kelto::studio {

// ---------------------------------------------------------------- versions

std::string FileVersion(const std::optional<std::string>& bytes) {
  // A missing file has version "", so a page that saw no file sends "" back.
  if (!bytes) return "";
  auto digest = crypto::DigestOf(*bytes);
  return digest ? digest->str() : "";
}

Refusal ChangedElsewhere(std::string_view file) {
  return Refusal{409, std::string(file) +
                          " changed elsewhere since Studio read it; reload to see it as it is now"};
}

bool StillAt(const std::optional<std::string>& version, const std::optional<std::string>& current) {
  // No version means the caller did not ask for a check. Example: a page that saw no file sends
  // "", which matches FileVersion(nullopt) only while the file is still missing.
  return !version || *version == FileVersion(current);
}

// ---------------------------------------------------------------- workflows

namespace {

// The first `n` characters of `text`, and "…" when there were more.
std::string FirstChars(std::string_view text, size_t n) {
  size_t at = 0;
  // Counts decoded characters, not bytes. Example: "abcdef" with n=3 stops at byte 3 and gives
  // "abc…".
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    char32_t rune;
    const size_t len = base::DecodeRune(text, at, &rune);
    // A zero length still advances one byte, so malformed UTF-8 cannot stall the loop.
    at += len ? len : 1;
  }
  return at < text.size() ? std::string(text.substr(0, at)) + "…" : std::string(text);
}

}  // namespace

base::Json ToJson(const Report& r) {
  base::Json out = base::Json::object();
  // Absent or empty fields are left out, but "diagnostics" is always present, possibly as [].
  if (r.spec) out["spec"] = workflow::ToJson(*r.spec);
  if (!r.yaml.empty()) out["yaml"] = r.yaml;
  if (r.order) out["order"] = *r.order;
  base::Json diags = base::Json::array();
  for (const auto& d : r.diagnostics) diags.push_back(workflow::ToJson(d));
  out["diagnostics"] = std::move(diags);
  return out;
}

bool HasComments(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    // Trimming lets an indented comment count, while a "#" after other text on a line does not.
    if (base::TrimUnicodeSpace(line).starts_with('#')) return true;
  }
  return false;
}

Report Diagnose(std::string_view text) {
  workflow::Diagnosis d = workflow::Diagnose(text);
  Report r;
  r.diagnostics = std::move(d.diagnostics);
  // The run order is asked for only when the text has no diagnostics, and Order may still give
  // none.
  if (d.spec && r.diagnostics.empty()) {
    if (auto order = d.spec->Order()) r.order = std::move(*order);
  }
  // The spec is moved only after Order has read it.
  r.spec = std::move(d.spec);
  return r;
}

Answer<Report> Render(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return Refuse(400, "invalid workflow: " + doc.error().message());
  return RenderValue(std::move(*doc));
}

Answer<Report> RenderValue(base::Json body) {
  auto invalid = [](std::string_view why) {
    return Refuse(400, "invalid workflow: " + std::string(why));
  };
  if (!body.is_object()) return invalid("expected an object");
  workflow::Spec spec;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Only the single key "spec", in any letter case, is accepted at the top level.
    if (!base::fields::SameKeyIgnoringCase(it.key(), "spec"))
      return invalid("unknown key " + base::Quote(it.key()));
    // A null spec leaves the empty Spec, which is still marshalled and diagnosed.
    if (it.value().is_null()) continue;
    if (!it.value().is_object()) return invalid("spec: expected an object");
    base::Json value = std::move(it.value());
    // Keys are checked against Spec's declared fields before the strict decode, and either failure
    // is refused with the prefix "spec: ".
    if (auto st = base::fields::CanonicalKeys<workflow::Spec>(&value, base::fields::Where()); !st)
      return invalid("spec: " + st.error().message());
    if (auto st = base::DecodeJson(value, &spec); !st)
      return invalid("spec: " + st.error().message());
  }
  for (const auto& entry : spec.agents) {
    const std::string& name = entry.first;
    // The length is measured in characters, so a multibyte name of 64 characters passes, and the
    // message quotes at most its first 24.
    if (base::RuneCount(name) > kMaxAgentName)
      return Refuse(400, fmt::format("the agent name {} is longer than {} characters; give it a "
                                     "shorter one",
                                     base::Quote(FirstChars(name, 24)), kMaxAgentName));
  }
  // Whatever the page sent for these is overwritten with the format's own values.
  spec.api_version = std::string(workflow::kAPIVersion);
  spec.kind = std::string(workflow::kKind);
  auto text = spec.Marshal();
  if (!text) return Refuse(400, text.error().message());
  // The report comes from the marshalled YAML, not from the decoded spec, so it matches the bytes
  // a save would write.
  Report r = Diagnose(*text);
  // The spec is dropped because the YAML already carries it, so ToJson leaves it out.
  r.spec.reset();
  r.yaml = std::move(*text);
  return r;
}

// ---------------------------------------------------------------- units

namespace {

// These checks are plain ASCII and do not depend on the locale.
bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string Ref(std::string_view agent) { return "./agents/" + std::string(agent); }

// A unit counts as single-model only with exactly one model that is not automatic.
bool SingleModel(const manifest::Manifest& m) {
  return m.models.size() == 1 && !m.models[0].Auto();
}

}  // namespace

bool ValidAgentName(std::string_view agent) {
  // Every accepted character is ASCII, so this 64-byte cap is also 64 characters.
  if (agent.empty() || agent.size() > 64) return false;
  if (!AsciiLetter(agent[0]) && agent[0] != '_') return false;
  for (char c : agent) {
    if (!AsciiLetter(c) && !AsciiDigit(c) && c != '_') return false;
  }
  return true;
}

base::Result<manifest::Manifest> LoadUnit(std::string_view bytes) {
  // Each macro returns the decoding or validation error as it is.
  KELTO_TRY_ASSIGN(manifest::Manifest m, manifest::DecodeStrict(bytes));
  KELTO_TRY(m.Validate());
  return m;
}

std::string FirstLine(std::string_view error_text) {
  // Example: "invalid manifest:\n - name: required" skips the heading, strips "- " and gives
  // "name: required".
  for (const std::string& raw : base::Split(error_text, "\n")) {
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.starts_with("- ")) line = base::TrimUnicodeSpace(line.substr(2));
    if (line.empty() || line.starts_with("invalid manifest")) continue;
    return std::string(line);
  }
  return std::string(error_text);
}

// Example: "_Draft_" maps to "-draft-" and is trimmed to "draft"; "__" trims to nothing and gives
// "agent".
std::string UnitName(std::string_view agent) {
  std::string out;
  bool in_run = false;
  for (char c : agent) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || AsciiDigit(c) || c == '-') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string trimmed(base::TrimLeft(base::TrimRight(out, "-"), "-"));
  return trimmed.empty() ? "agent" : trimmed;
}

manifest::Manifest NewUnit(std::string_view agent) {
  manifest::Manifest m;
  m.api_version = std::string(manifest::kAPIVersion);
  m.name = UnitName(agent);
  m.version = "0.1.0";
  manifest::Model model;
  model.id = "main";
  m.models.push_back(std::move(model));
  // Marks the list as stated, so it is written even though it holds only the default model.
  m.models.set_given(true);
  m.entrypoint.type = "chat";
  m.hardware.prefer.push_back("cpu");
  m.hardware.prefer.set_given(true);
  return m;
}

UnitView ViewOf(std::string_view agent, const manifest::Manifest& m) {
  UnitView v;
  v.exists = true;
  v.editable = true;
  v.ref = Ref(agent);
  v.prefer = m.hardware.prefer;
  v.prompt = m.entrypoint.system_prompt;
  // An empty entrypoint type is treated as chat.
  if (m.entrypoint.type.empty() || m.entrypoint.type == "chat") {
    if (!SingleModel(m)) {
      v.editable = false;
      v.reason = "this unit selects among several models; edit its models in your editor";
    }
  } else {
    v.editable = false;
    v.reason = "this is a script unit; edit it in your editor";
  }
  // Model and context are still shown for a single-model unit that cannot be edited, with the
  // placeholder source shown as "".
  if (SingleModel(m)) {
    const manifest::Model& model = m.models[0];
    v.model = model.source == kNoModelYet ? "" : model.source;
    v.context = model.context;
  }
  return v;
}

UnitView MissingUnitView(std::string_view agent) {
  UnitView v;
  // exists stays false but editable is true, so the page can create the unit; the CPU default
  // matches NewUnit.
  v.editable = true;
  v.ref = Ref(agent);
  v.prefer.push_back("cpu");
  v.prefer.set_given(true);
  return v;
}

UnitView BrokenUnitView(std::string_view agent, std::string_view error_text) {
  UnitView v;
  v.exists = true;
  v.ref = Ref(agent);
  // editable stays false, so the page offers no edit for a file that does not load.
  v.reason = "this unit file has problems: " + FirstLine(error_text);
  return v;
}

base::Result<UnitEdit> ParseUnitEdit(const base::Json& body) {
  if (!body.is_object()) return base::Fail("expected an object", base::Code::kInvalid);
  UnitEdit e;
  auto text = [&](const char* key, std::optional<std::string>* out) -> base::Status {
    auto it = body.find(key);
    // A missing or null key leaves the field nullopt, so that value is left unchanged.
    if (it == body.end() || it->is_null()) return base::Ok();
    if (!it->is_string())
      return base::Fail(std::string(key) + ": expected a string", base::Code::kInvalid);
    *out = it->get<std::string>();
    return base::Ok();
  };
  KELTO_TRY(text("prompt", &e.prompt));
  KELTO_TRY(text("model", &e.model));
  KELTO_TRY(text("version", &e.version));
  if (auto it = body.find("context"); it != body.end() && !it->is_null()) {
    // Anything that is not an integer, including a fractional number or a string, is refused.
    auto n = base::JsonInt64(*it);
    if (!n) return base::Fail("context: expected an integer", base::Code::kInvalid);
    e.context = *n;
  }
  return e;
}

Answer<manifest::Manifest> EditUnit(std::string_view agent,
                                    const std::optional<std::string>& current,
                                    const UnitEdit& edit) {
  manifest::Manifest m;
  if (current) {
    auto loaded = LoadUnit(*current);
    if (!loaded)
      return Refuse(409, "this unit file has problems, so Studio will not rewrite it: " +
                             FirstLine(loaded.error().message()));
    // Reusing ViewOf keeps the rules for refusing an edit the same as the view the page was shown.
    UnitView view = ViewOf(agent, *loaded);
    if (!view.editable) return Refuse(409, view.reason);
    m = std::move(*loaded);
  } else {
    m = NewUnit(agent);
  }
  // Safe to index: NewUnit has one model, and an editable loaded unit passed SingleModel.
  manifest::Model& model = m.models[0];
  if (edit.prompt) m.entrypoint.system_prompt = *edit.prompt;
  if (edit.model) {
    std::string source(base::TrimUnicodeSpace(*edit.model));
    // A source that only differs by surrounding spaces counts as unchanged and keeps its pin.
    if (source != model.source) {
      // The pin named the old weights; keeping it would fail every run.
      model.sha256.clear();
      model.size_bytes = 0;
    }
    model.source = std::move(source);
  }
  if (edit.context) {
    // A refusal here returns before anything is stored, even though the prompt and model were
    // already applied to the copy.
    if (*edit.context < 0) return Refuse(400, "context cannot be negative");
    model.context = *edit.context;
  }
  // A cleared or never-set source becomes kNoModelYet, which views show as "".
  if (model.source.empty()) model.source = std::string(kNoModelYet);
  // The whole edited unit is validated, and only its first meaningful error line is reported.
  if (auto st = m.Validate(); !st) return Refuse(400, FirstLine(st.error().message()));
  return m;
}

base::Result<std::string> UnitYaml(const manifest::Manifest& m) {
  // Four is the indent per level.
  return strictyaml::EncodeDocument(m, 4);
}

// ---------------------------------------------------------------- settings

namespace {
// At most 64 KiB is read, and LoadSettings rechecks the size of what it gets.
constexpr uint64_t kSettingsLimit = 65536;
constexpr size_t kMaxModelDirs = 16;
}  // namespace

std::string SettingsPath(const std::string& home_root) {
  return layout::Home{home_root}.StudioSettingsPath();
}

std::vector<std::string> AllDirs(const std::vector<std::string>& fixed_dirs,
                                 const std::string& home_root) {
  std::vector<std::string> dirs = fixed_dirs;
  // Fixed folders come first, settings folders follow, and duplicates are kept.
  if (auto more = LoadSettings(home_root)) dirs.insert(dirs.end(), more->begin(), more->end());
  return dirs;
}

std::optional<std::vector<std::string>> LoadSettings(const std::string& home_root) {
  auto bytes = base::ReadFileLimited(SettingsPath(home_root), kSettingsLimit);
  if (!bytes || bytes->size() > kSettingsLimit) return std::nullopt;
  auto doc = base::ParseJSON(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("model_dirs");
  // With no usable list, ProjectAnswer reports model_dirs as null.
  if (it == doc->end() || it->is_null()) return std::nullopt;
  // A file out of the shape the studio writes is malformed as a whole:
  // none of its folders is scanned.
  if (!it->is_array() || it->size() > kMaxModelDirs) return std::nullopt;
  std::vector<std::string> dirs;
  for (const auto& d : *it) {
    // A single bad entry discards the whole list rather than skipping that entry.
    if (!d.is_string() || !base::IsAbsPath(d.get_ref<const std::string&>())) return std::nullopt;
    dirs.push_back(d.get<std::string>());
  }
  return dirs;
}

Answer<std::vector<std::string>> CleanModelDirs(const std::vector<std::string>& dirs) {
  // The count is checked before any folder is touched on disk.
  if (dirs.size() > kMaxModelDirs)
    return Refuse(400, "at most " + std::to_string(kMaxModelDirs) + " folders");
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    // Checking stops at the first bad folder, and paths are cleaned only after both checks pass.
    if (!base::IsAbsPath(d)) return Refuse(400, base::Quote(d) + " is not an absolute folder path");
    if (!base::IsDir(d)) return Refuse(400, base::Quote(d) + " is not a folder");
    out.push_back(base::CleanPath(d));
  }
  return out;
}

std::string SettingsBytes(const std::vector<std::string>& dirs) {
  base::Json doc = base::Json::object();
  // This shape is exactly what LoadSettings accepts back.
  doc["model_dirs"] = dirs;
  return base::ToJSON(doc, -1);
}

}  // namespace kelto::studio
