// The rules a manifest must meet. Every broken rule becomes one problem line;
// Validate reports them all together, in a fixed order, so a user can fix a
// manifest in one pass.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/digest.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/path.h"
#include "base/problems.h"
#include "base/strings.h"
#include "manifest/manifest.h"

namespace kelto::manifest {
namespace {

using base::Problems;

// A fixed pattern, built the first time a rule needs it: most manifests
// name no tools, MCP servers or variables.
template <const char* kText>
const RE2& Pattern() {
  static const RE2* re = new RE2(kText);
  return *re;
}
// Tool names are 1 to 64 letters, digits, underscores or hyphens, so "web-search_2" passes and
// "web search" fails on the space.
constexpr char kToolName[] = "^[a-zA-Z0-9_-]{1,64}$";
// MCP server names are 1 to 32 characters whose first may not be a hyphen, so "_fs" passes and
// "-fs" fails.
constexpr char kMcpName[] = "^[a-zA-Z0-9_][a-zA-Z0-9_-]{0,31}$";
// Environment variable names are a letter or underscore, then letters, digits or underscores.
// "API_KEY" passes, while "2KEY" and "API-KEY" fail.
constexpr char kEnvName[] = "^[A-Za-z_][A-Za-z0-9_]*$";

// FullMatch requires the whole string to match, on top of the anchors each pattern already
// carries.
bool Match(const RE2& re, const std::string& s) { return RE2::FullMatch(s, re); }

// These are the three capabilities a unit or tool may name. The comparison is exact, so "Network"
// is unknown.
bool KnownCapability(const std::string& c) {
  return c == "network" || c == "storage" || c == "documents";
}

bool IsDevice(const std::string& d) { return d == "npu" || d == "gpu" || d == "cpu"; }

// A string of only whitespace counts as missing, the same as an empty one.
bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// Where validation reads the manifest as written, an omitted type is chat.
bool IsScript(const Manifest& m) { return m.entrypoint.type == "script"; }

std::string Q(const std::string& s) { return base::Quote(s); }

// Names an entry by list and position, adding its name when it has one. Label("tools", 0,
// "search") gives "tools[0] (search)", and Label("models", 2, "") gives "models[2]".
std::string Label(const char* list, size_t i, const std::string& name) {
  if (name.empty()) return fmt::format("{}[{}]", list, i);
  return fmt::format("{}[{}] ({})", list, i, name);
}

// This is the shared tail of the problem line for a pin that base::Digest::ParsePin rejects; it
// follows the entry's label.
constexpr const char* kPinRule =
    ": sha256 must be 64 lowercase hex digits, optionally prefixed with sha256:";

// Checks a model entry that picks among candidates. The label prefixes each line so problems name
// their entry. An empty selection_strategy is allowed here and is not tested against the three
// values.
Problems ValidateAutoModel(const std::string& label, const Model& model) {
  Problems out;
  const std::string& strategy = model.selection_strategy;
  if (!strategy.empty() && strategy != "best_eval_score" && strategy != "fastest_passing" &&
      strategy != "smallest_passing") {
    out.Add(fmt::format("{}: selection_strategy must be {}, {} or {}, got {}", label,
                        "best_eval_score", "fastest_passing", "smallest_passing", Q(strategy)));
  }
  std::unordered_set<std::string> sources;
  for (size_t k = 0; k < model.candidates.size(); ++k) {
    const Candidate& c = model.candidates[k];
    std::string cl = fmt::format("{}: candidates[{}]", label, k);
    // A candidate without a source gets only this one problem: its other fields go unchecked and
    // it takes no part in the duplicate test.
    if (Blank(c.source)) {
      out.Add(cl + ": source is required");
      continue;
    }
    // Duplicates compare exact source strings. The second and later copies are each reported, the
    // first is not.
    if (!sources.insert(c.source).second) {
      out.Add(cl + ": duplicate candidate source " + c.source);
    }
    if (c.weight < 0) out.Add(cl + ": weight cannot be negative");
    if (c.context < 0) out.Add(cl + ": context cannot be negative");
    if (c.size_bytes < 0) out.Add(cl + ": size_bytes cannot be negative");
    if (!c.sha256.empty() && !base::Digest::ParsePin(c.sha256)) out.Add(cl + kPinRule);
  }
  // Requirements are optional, and each of their fields is checked only when the block is present.
  if (model.requirements) {
    const Requirements& r = *model.requirements;
    if (!r.tool_calling.empty() && r.tool_calling != "required" && r.tool_calling != "preferred" &&
        r.tool_calling != "none") {
      out.Add(fmt::format("{}: requirements.tool_calling must be {}, {} or {}, got {}", label,
                          "required", "preferred", "none", Q(r.tool_calling)));
    }
    if (r.min_context < 0) out.Add(label + ": requirements.min_context cannot be negative");
    if (r.max_size_mb < 0) out.Add(label + ": requirements.max_size_mb cannot be negative");
    if (r.min_quality_score < 0) {
      out.Add(label + ": requirements.min_quality_score cannot be negative");
    }
  }
  // The rule reads Strategy() rather than the raw field, so it follows the strategy the entry ends
  // up with. A min_quality_score of 0 counts as no bar, the same as having no requirements block.
  std::string effective = model.Strategy();
  if ((effective == "fastest_passing" || effective == "smallest_passing") &&
      (!model.requirements || model.requirements->min_quality_score == 0)) {
    out.Add(fmt::format(
        "{}: selection_strategy {} needs requirements.min_quality_score — without a bar, every "
        "candidate passes and the choice ignores quality entirely",
        label, effective));
  }
  return out;
}

// Checks every model entry. Each must either name a model through source or carry candidates, and
// fields that only mean something for one kind are reported on the other.
Problems ValidateModels(const Manifest& m) {
  Problems out;
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < m.models.size(); ++i) {
    const Model& model = m.models[i];
    std::string label = Label("models", i, model.id);
    if (model.source.empty() && model.candidates.empty()) {
      out.Add(label +
              ": source is required, or declare candidates to have one selected on the "
              "target machine");
    } else if (!model.source.empty() && !model.candidates.empty()) {
      out.Add(label +
              ": has both source and candidates — a model entry either names a model or "
              "selects one, not both");
    }
    // An entry without an id is named "main" once loaded, so it collides
    // with another such entry or an explicit "main": their weights would
    // share one name when the unit is packed.
    if (!ids.insert(model.id.empty() ? "main" : model.id).second) {
      out.Add(label + ": duplicate model id");
    }
    // The pin is checked for both kinds of entry, before they part ways below.
    if (!model.sha256.empty() && !base::Digest::ParsePin(model.sha256)) out.Add(label + kPinRule);
    // Entries for which Auto() holds get the candidate rules. The rest must not carry requirements
    // or selection_strategy.
    if (model.Auto()) {
      out.Append(ValidateAutoModel(label, model));
    } else {
      if (model.size_bytes < 0) out.Add(label + ": size_bytes cannot be negative");
      if (model.requirements) {
        out.Add(label + ": requirements only apply to a model entry with candidates");
      }
      if (!model.selection_strategy.empty()) {
        out.Add(label + ": selection_strategy only applies to a model entry with candidates");
      }
    }
  }
  return out;
}

// Checks the documents section against the capabilities. Declaring the capability forbids tools,
// and shipping documents demands the capability.
Problems ValidateDocuments(const Manifest& m) {
  Problems out;
  bool declared = m.Declares("documents");
  // This runs before the early return below, so a unit that declares documents but ships none
  // still has its tools reported.
  if (declared && !m.tools.empty()) {
    out.Add(
        "tools are not used by a documents unit: it answers through the runtime's document "
        "reader, which offers the model no tools");
  }
  if (!m.documents) return out;
  if (!declared) out.Add("documents: shipping documents needs the documents capability");
  if (m.documents->sources.empty()) {
    out.Add("documents.sources: list at least one file or folder");
  }
  std::unordered_set<std::string> keys;
  for (size_t j = 0; j < m.documents->sources.size(); ++j) {
    const std::string& source = m.documents->sources[j];
    // Duplicates are found on the cleaned path, so two spellings that clean to the same path count
    // as one listing.
    std::string key = base::CleanPath(source);
    // Only the first failing rule is reported per entry. An empty path is not also reported as
    // non-local, and a rejected path is not also tested for duplicates.
    if (Blank(source)) {
      out.Add(fmt::format("documents.sources[{}]: empty path", j));
    } else if (!base::IsLocal(source) || source.find('\\') != std::string::npos) {
      out.Add(
          fmt::format("documents.sources[{}]: {} must be a relative path inside the unit directory",
                      j, Q(source)));
    } else if (keys.contains(key)) {
      out.Add(fmt::format("documents.sources[{}]: {} is listed twice", j, Q(source)));
    }
    keys.insert(key);
  }
  return out;
}

// Checks each declared tool: its name, description, parameter schema, how it runs, and which
// capabilities it may hold.
Problems ValidateTools(const Manifest& m) {
  Problems out;
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < m.tools.size(); ++i) {
    const Tool& tool = m.tools[i];
    std::string label = Label("tools", i, tool.name);
    // The duplicate test is reached only by a name that is present and well formed, so a bad name
    // yields one problem, not two.
    if (tool.name.empty()) {
      out.Add(label + ": name is required");
    } else if (!Match(Pattern<kToolName>(), tool.name)) {
      out.Add(label + ": name must be 1–64 characters of letters, digits, underscore or hyphen");
    } else if (names.contains(tool.name)) {
      out.Add(label + ": duplicate tool name");
    }
    names.insert(tool.name);
    if (Blank(tool.description)) {
      out.Add(label + ": description is required — it is what the model selects the tool by");
    }
    if (tool.parameters) {
      const nlohmann::json& p = tool.parameters->get();
      // find is only called on an object; any other JSON value goes straight to the problem below.
      auto type = p.is_object() ? p.find("type") : p.end();
      // {"type": "object"} passes. A type given as ["object"], a schema with no type, and a JSON
      // array all fail.
      if (!p.is_object() || type == p.end() || !type->is_string() || *type != "object") {
        out.Add(label + ": parameters must be a JSON Schema object (type: object)");
      }
    }
    // Only script tools exist. An empty type, another type, and a script without a command each
    // get their own problem, at most one per tool.
    if (tool.exec.type.empty()) {
      out.Add(label + ": exec.type is required");
    } else if (tool.exec.type != "script") {
      out.Add(
          fmt::format("{}: exec.type must be {}, got {}", label, Q("script"), Q(tool.exec.type)));
    } else if (tool.exec.command.empty()) {
      out.Add(label + ": exec.command is required for a script tool");
    }
    // Each listed capability is checked on its own, so a tool listing two undeclared ones gets two
    // problems.
    for (const auto& c : tool.capabilities) {
      if (!KnownCapability(c)) {
        out.Add(fmt::format("{}: unknown capability {}", label, Q(c)));
      } else if (c == "documents") {
        out.Add(label +
                ": a tool cannot hold the documents capability; document access stays "
                "inside the runtime");
      } else if (!m.Declares(c)) {
        out.Add(fmt::format(
            "{}: capability {} is not declared by the unit — a tool can narrow the unit's "
            "capabilities, never widen them",
            label, Q(c)));
      }
    }
  }
  return out;
}

// The name a mounted secret's file gets: the last "/"-separated element.
std::string MountFileName(const std::string& mount_path) {
  // For "/run/secrets/token" this gives "token", and for "/run/secrets/" it gives an empty string.
  // A path without a slash is returned whole.
  size_t slash = mount_path.rfind('/');
  return slash == std::string::npos ? mount_path : mount_path.substr(slash + 1);
}

// Checks secrets and config entries together, because both inject environment variables and the
// names they inject must not collide across the two lists.
Problems ValidateSecrets(const Manifest& m) {
  Problems out;
  // Environment variable name -> label of the entry that last claimed it.
  std::unordered_map<std::string, std::string> claimed;
  // Mounted file name -> label of the secret whose file it is.
  std::unordered_map<std::string, std::string> files;
  // env is checked only when set; an entry without it still has its name checked.
  auto check_names = [&](const std::string& label, const std::string& name,
                         const std::string& env) {
    if (!Match(Pattern<kEnvName>(), name)) {
      out.Add(label + ": name must be a valid environment variable name");
    }
    if (!env.empty() && !Match(Pattern<kEnvName>(), env)) {
      out.Add(fmt::format("{}: env {} is not a valid environment variable name", label, Q(env)));
    }
  };
  // The map keeps the latest claimant, so with three entries on one variable the third is reported
  // against the second. Secrets run first, so a clash between a secret and a config entry is
  // reported on the config entry.
  auto claim = [&](const std::string& label, const std::string& env_name) {
    auto it = claimed.find(env_name);
    if (it != claimed.end()) {
      out.Add(fmt::format("{}: {} is already injected by {}", label, env_name, it->second));
    }
    claimed[env_name] = label;
  };
  for (size_t i = 0; i < m.secrets.size(); ++i) {
    const SecretRef& s = m.secrets[i];
    std::string label = Label("secrets", i, s.name);
    // An entry without a name skips every later check and claims no variable.
    if (s.name.empty()) {
      out.Add(label + ": name is required");
      continue;
    }
    check_names(label, s.name, s.env);
    if (!s.mount_path.empty()) {
      // The absolute-path rule and the file-name rule are independent: "token" alone fails the
      // first and passes the second.
      if (!base::IsAbsPath(s.mount_path)) out.Add(label + ": mount_path must be absolute");
      // The value lands in a file named by the last element: it must name a
      // file, and no two secrets may share one.
      std::string file = MountFileName(s.mount_path);
      // A path ending in "/", "/." or "/.." names no file and is not recorded in files.
      if (file.empty() || file == "." || file == "..") {
        out.Add(fmt::format("{}: mount_path {} must end in a file name", label, Q(s.mount_path)));
      } else if (auto it = files.find(file); it != files.end()) {
        out.Add(fmt::format("{}: mount_path file name {} is already used by {}", label, Q(file),
                            it->second));
      } else {
        // Unlike claimed, files keeps the first secret to use a name, so every later one is
        // reported against that first secret.
        files.emplace(file, label);
      }
    }
    // EnvName() gives the variable the entry is injected under. The claim is made even when
    // mount_path had problems.
    claim(label, s.EnvName());
  }
  for (size_t i = 0; i < m.config.size(); ++i) {
    const ConfigRef& c = m.config[i];
    std::string label = Label("config", i, c.name);
    if (c.name.empty()) {
      out.Add(label + ": name is required");
      continue;
    }
    check_names(label, c.name, c.env);
    claim(label, c.EnvName());
  }
  return out;
}

// Checks MCP server entries: they belong to chat units, their names must fit the pattern, and
// their sandbox may not reach beyond the unit's capabilities.
Problems ValidateMCP(const Manifest& m) {
  Problems out;
  // An omitted entrypoint type counts as chat here, so only an explicit script type triggers this.
  if (!m.mcp_servers.empty() && IsScript(m)) {
    out.Add("mcp_servers are used by chat units; a script unit calls whatever it likes directly");
  }
  bool network = m.Declares("network");
  // Entries are visited in the order MCPNames() gives, which fixes the order of their problem
  // lines.
  for (const std::string& name : m.MCPNames()) {
    const MCPServer& s = m.mcp_servers.at(name);
    std::string label = "mcp_servers." + name;
    if (!Match(Pattern<kMcpName>(), name)) {
      out.Add(label +
              ": name must be 1–32 characters of letters, digits, underscore or hyphen — "
              "it prefixes every tool this server offers");
    }
    if (Blank(s.source)) out.Add(label + ": source is required");
    // An empty timeout passes; a set one must be accepted by base::ParseDuration.
    if (!s.timeout.empty() && !base::ParseDuration(s.timeout)) {
      out.Add(fmt::format("{}: timeout {} is not a duration (e.g. 30s)", label, Q(s.timeout)));
    }
    for (const auto& p : s.sandbox.allowed_paths) {
      if (!base::IsAbsPath(p)) {
        out.Add(fmt::format("{}: sandbox.allowed_paths {} must be absolute", label, Q(p)));
      }
    }
    for (const auto& p : s.sandbox.blocked_paths) {
      if (!base::IsAbsPath(p)) {
        out.Add(fmt::format("{}: sandbox.blocked_paths {} must be absolute", label, Q(p)));
      }
    }
    // The server's network flag is compared with the unit's declared capabilities, not with
    // anything the server itself lists.
    if (s.sandbox.network && !network) {
      out.Add(label +
              ": sandbox.network is set but the unit does not declare the network "
              "capability — a server cannot widen what the unit admits to reaching");
    }
  }
  return out;
}

}  // namespace

// Checked by hand rather than with a pattern: every run checks its unit's
// name, and building a pattern costs more than the check.
bool ValidUnitName(std::string_view name) {
  // Only ASCII lowercase letters and digits count, so uppercase and any other byte fail.
  auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Hyphens are allowed inside but not at either end. "my-unit-2" and "a--b" pass, while "-unit",
  // "unit-" and "" fail.
  if (name.empty() || !letter_or_digit(name.front()) || !letter_or_digit(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter_or_digit(c) || c == '-'; });
}

// Runs every rule in a fixed order: top-level fields, models, entrypoint, hardware, installation,
// capabilities, then the section checkers. All problems are returned together through ToStatus.
base::Status Manifest::Validate() const {
  Problems out;
  const std::string& type = entrypoint.type;

  if (api_version != kAPIVersion) {
    out.Add(
        fmt::format("apiVersion must be {}, got {}", Q(std::string(kAPIVersion)), Q(api_version)));
  }
  if (!ValidUnitName(name)) {
    out.Add(fmt::format("name {} must be lowercase alphanumeric with hyphens", Q(name)));
  }
  if (version.empty()) out.Add("version is required");
  // Any type other than script requires a model, an unknown type included.
  if (models.empty() && type != "script") {
    out.Add("at least one model is required for chat units");
  }
  out.Append(ValidateModels(*this));
  if (!type.empty() && type != "chat" && type != "script") {
    out.Add(fmt::format("entrypoint.type must be chat or script, got {}", Q(type)));
  }
  for (const auto& p : hardware.prefer) {
    if (!IsDevice(p)) out.Add(fmt::format("hardware.prefer: unknown accelerator {}", Q(p)));
  }
  for (size_t i = 0; i < installation.targets.size(); ++i) {
    const InstallTarget& t = installation.targets[i];
    if (t.os.empty() || t.arch.empty()) {
      out.Add(fmt::format("installation.targets[{}]: os and arch are required", i));
    }
    if (!t.device.empty() && !IsDevice(t.device)) {
      out.Add(fmt::format("installation.targets[{}]: unknown device {}", i, Q(t.device)));
    }
  }
  if (installation.runtime) {
    const RuntimeBundle& r = *installation.runtime;
    // Locality is tested only when all three fields are present, so a bundle gets at most one of
    // these two problems.
    if (r.name.empty() || r.version.empty() || r.path.empty()) {
      out.Add("installation.runtime: name, version and path are required");
    } else {
      if (!base::IsLocal(r.path)) {
        out.Add("installation.runtime.path must stay inside the unit directory");
      }
    }
  }
  for (size_t k = 0; k < capabilities.size(); ++k) {
    const std::string& c = capabilities[k];
    if (!KnownCapability(c)) {
      out.Add(fmt::format("capabilities[{}]: unknown capability {}", k, Q(c)));
    } else if (c == "documents" && !type.empty() && type != "chat") {
      out.Add(fmt::format(
          "capabilities[{}]: documents is only for chat units; the runtime does the reading, not "
          "a script",
          k));
    }
  }
  out.Append(ValidateDocuments(*this));
  out.Append(ValidateTools(*this));
  out.Append(ValidateSecrets(*this));
  out.Append(ValidateMCP(*this));
  // This runs after ValidateTools, so a script unit's tools still get their own field problems
  // first.
  if (!tools.empty() && IsScript(*this)) {
    out.Add("tools are only used by chat units; a script unit calls whatever it likes directly");
  }

  return out.ToStatus("invalid manifest:");
}

}  // namespace kelto::manifest
