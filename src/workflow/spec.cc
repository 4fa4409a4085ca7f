/*
 * Checks, reads and writes workflow specs. Diagnostics runs the header checks, then CheckAgents,
 * CheckRoutes and CheckState, into one Collector, and looks for a dependency cycle only when those
 * found nothing. Validate folds those messages into one status. Parse decodes strictly, validates
 * and then fills defaults, in that order. Diagnose decodes in every-problem mode, turns each
 * reader problem into a Diagnostic through ReadingDiagnostic and then appends the spec's own. Load
 * resolves a folder to kelto-compose.yaml, reads at most kMaxFileBytes and parses.
 */
#include "workflow/spec.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/problems.h"
#include "base/strings.h"
#include "strictyaml/strictyaml.h"
#include "workflow/expr.h"
#include "workflow/transform.h"

namespace kelto::workflow {
namespace {

// ASCII only: each byte of a multi-byte UTF-8 character fails both tests, so names with non-ASCII
// letters are refused.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-zA-Z_][a-zA-Z0-9_]*$: agent names are identifiers in conditions and
// transforms.
bool IsIdentifier(std::string_view s) {
  // An empty name fails, and so does one that starts with a digit: "2nd" is refused while "_2nd"
  // passes.
  if (s.empty() || IsDigit(s.front())) return false;
  for (char c : s)
    if (!IsLower(c) && !(c >= 'A' && c <= 'Z') && !IsDigit(c) && c != '_') return false;
  return true;
}

// ApplyDefaults sets this only for the file backend when no path is given. It is relative, as
// CheckState requires of a path the user writes.
constexpr std::string_view kDefaultStatePath = "./.kelto/state.jsonl";

// Adds diagnostics in order.
class Collector {
 public:
  void Add(std::string path, std::string message, std::vector<std::string> agents = {}) {
    out_.push_back(Diagnostic{
        .path = std::move(path), .message = std::move(message), .agents = std::move(agents)});
  }
  // Rvalue-qualified, so the list is moved out once, at the end of Diagnostics.
  std::vector<Diagnostic> Take() && { return std::move(out_); }
  // Lets Diagnostics skip the cycle check once any other problem is found.
  bool empty() const { return out_.empty(); }

 private:
  std::vector<Diagnostic> out_;
};

void CheckAgents(const Spec& spec, Collector& c) {
  // The map iterates in name order, so agent diagnostics come out sorted by name, and each one
  // lists its agent in `agents`.
  for (const auto& [name, agent] : spec.agents) {
    const std::string p = "agents." + name;
    const std::vector<std::string> who = {name};
    if (!IsIdentifier(name)) {
      c.Add(p,
            fmt::format("{}: name must start with a letter or underscore and contain only letters, "
                        "digits and underscores — it is also an identifier in conditions and "
                        "transforms",
                        p),
            who);
    }
    // A unit made only of white space counts as missing, the same as an empty one.
    if (base::TrimUnicodeSpace(agent.unit).empty()) {
      c.Add(p + ".unit", fmt::format("{}: unit is required", p), who);
    }
    // Each unknown entry gets its own diagnostic.
    for (const std::string& device : agent.hardware.prefer) {
      if (device != "npu" && device != "gpu" && device != "cpu") {
        c.Add(p + ".hardware.prefer",
              fmt::format("{}: hardware.prefer: unknown accelerator {}", p, base::Quote(device)),
              who);
      }
    }
    for (const std::string& dep : agent.depends_on) {
      if (!spec.agents.contains(dep)) {
        c.Add(p + ".depends_on",
              fmt::format("{}: depends_on names {}, which is not an agent in this workflow", p,
                          base::Quote(dep)),
              who);
      } else if (dep == name) {
        c.Add(p + ".depends_on", fmt::format("{}: depends_on itself", p), who);
      }
    }
    if (agent.max_tokens < 0) {
      c.Add(p + ".max_tokens", fmt::format("{}: max_tokens cannot be negative", p), who);
    }
    if (agent.restart < 0) {
      c.Add(p + ".restart", fmt::format("{}: restart cannot be negative", p), who);
    }
  }
}

void CheckRoutes(const Spec& spec, Collector& c) {
  // The agent names that conditions may refer to, taken from the map in sorted key order.
  AgentSet names;
  for (const auto& entry : spec.agents) names.insert(names.end(), entry.first);
  // Holds views into spec.routing, which outlives this function, to find edges declared twice.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (size_t i = 0; i < spec.routing.size(); ++i) {
    const Route& r = spec.routing[i];
    const std::string b = fmt::format("routing[{}]", i);
    const bool both = !r.from.empty() && !r.to.empty();
    // The label reads like "routing[2] (a → b)" when both ends are given, otherwise just
    // "routing[2]". The agents are listed only when both ends are present.
    const std::string l = both ? fmt::format("{} ({} → {})", b, r.from, r.to) : b;
    const std::vector<std::string> who =
        both ? std::vector<std::string>{r.from, r.to} : std::vector<std::string>{};
    if (r.from.empty()) {
      c.Add(b + ".from", fmt::format("{}: from is required", l), who);
    } else if (!spec.agents.contains(r.from)) {
      c.Add(b + ".from",
            fmt::format("{}: from names {}, which is not an agent in this workflow", l,
                        base::Quote(r.from)),
            who);
    }
    if (r.to.empty()) {
      c.Add(b + ".to", fmt::format("{}: to is required", l), who);
    } else if (!spec.agents.contains(r.to)) {
      c.Add(b + ".to",
            fmt::format("{}: to names {}, which is not an agent in this workflow", l,
                        base::Quote(r.to)),
            who);
    }
    // This runs even when the name is unknown, so a route x → x with x undeclared gets three
    // diagnostics: from, to and self.
    if (!r.from.empty() && r.from == r.to) {
      c.Add(b, fmt::format("{}: an agent cannot route to itself", l), who);
    }
    // The first copy of an edge is recorded in pairs; only the second and later copies are
    // reported.
    if (both && !pairs.emplace(r.from, r.to).second) {
      c.Add(b, fmt::format("{}: duplicate route — this edge is already declared", l), who);
    }
    // An omitted condition is checked as "always", the value ApplyDefaults will give it.
    const std::string_view condition =
        r.condition.empty() ? std::string_view("always") : std::string_view(r.condition);
    if (auto st = CheckCondition(condition, names); !st) {
      c.Add(b + ".condition", fmt::format("{}: condition: {}", l, st.error().message()), who);
    }
    // An empty transform passes the output unchanged, so there is nothing to check.
    if (!r.transform.empty()) {
      if (auto st = CheckTransform(r.transform); !st) {
        c.Add(b + ".transform", fmt::format("{}: transform: {}", l, st.error().message()), who);
      }
    }
  }
}

// Besides shared_state, this also checks network.isolation, where an empty value is allowed
// because ApplyDefaults fills in "process".
void CheckState(const Spec& spec, Collector& c) {
  const State& s = spec.shared_state;
  // sqlite gets its own message rather than the generic one for an unknown backend.
  if (s.backend == "sqlite") {
    c.Add("shared_state.backend",
          fmt::format("shared_state.backend: sqlite is not supported — it would cost more binary "
                      "than the whole runtime. Use {} for a durable single-file bus, or {} for an "
                      "ephemeral one",
                      base::Quote("file"), base::Quote("memory")));
  } else if (!s.backend.empty() && s.backend != "memory" && s.backend != "file") {
    c.Add("shared_state.backend", fmt::format("shared_state.backend must be memory or file, got {}",
                                              base::Quote(s.backend)));
  }
  // An empty backend with a path is not caught here. That text reads as the memory backend, and
  // Marshal keeps it that way.
  if (s.backend == "memory" && !s.path.empty()) {
    c.Add("shared_state.path",
          "shared_state.path is set but the memory backend never writes a file");
  }
  if (!s.path.empty() && !base::IsLocal(s.path)) {
    c.Add("shared_state.path",
          fmt::format("shared_state.path must be a relative path inside the workflow's folder, "
                      "got {}",
                      base::Quote(s.path)));
  }
  if (!s.encryption.empty() && s.encryption != "aes256-gcm") {
    c.Add("shared_state.encryption",
          fmt::format("shared_state.encryption must be {}, got {}", base::Quote("aes256-gcm"),
                      base::Quote(s.encryption)));
  }
  // This also fires for an empty backend, so encryption needs "backend: file" written out; the
  // default backend is memory.
  if (!s.encryption.empty() && s.backend != "file") {
    c.Add("shared_state.encryption",
          "shared_state.encryption applies to the file backend; the memory bus never leaves the "
          "process");
  }
  const std::string& iso = spec.network.isolation;
  if (!iso.empty() && iso != "process" && iso != "namespace" && iso != "none") {
    c.Add("network.isolation", fmt::format("network.isolation must be process, namespace or none, "
                                           "got {}",
                                           base::Quote(iso)));
  }
}

// The position after "line N" with an optional ":" and blank at `i`, with
// N in *line; npos when none stands there.
size_t LineMention(std::string_view s, size_t i, int64_t* line) {
  if (!s.substr(i).starts_with("line ")) return std::string_view::npos;
  size_t j = i + 5;
  size_t digits = j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == digits) return std::string_view::npos;
  *line = base::ParseInt(s.substr(digits, j - digits)).value_or(0);
  if (j < s.size() && s[j] == ':') ++j;
  if (j < s.size() && s[j] == ' ') ++j;
  return j;
}

}  // namespace

Diagnostic ReadingDiagnostic(std::string_view raw) {
  Diagnostic d;
  // A repeated key's report names the line of its first occurrence, which
  // the rule below would drop: it is kept, worded without "line".
  const std::string reworded = base::ReplaceAll(raw, "(first on line ", "(first given on row ");
  const std::string_view problem = reworded;
  std::string rest;
  bool first = true;
  for (size_t i = 0; i < problem.size();) {
    int64_t n = 0;
    size_t end = LineMention(problem, i, &n);
    if (end == std::string_view::npos) {
      rest += problem[i++];
      continue;
    }
    // Only the first mention sets the line; any later mention is dropped without a trace.
    if (first) d.line = n;
    first = false;
    i = end;
  }
  // Trims the blanks left where mentions were cut out.
  std::string_view message = base::TrimUnicodeSpace(rest);
  // The reader reports an undeclared key as `unknown key "foo"`.
  constexpr std::string_view kUnknownKey = "unknown key ";
  if (message.starts_with(kUnknownKey)) {
    d.message = "unknown field " + std::string(message.substr(kUnknownKey.size()));
  } else {
    d.message = std::string(message);
  }
  return d;
}

std::vector<Diagnostic> Spec::Diagnostics() const {
  Collector c;
  // The header fields are checked first, which keeps the fixed order that Diagnostics promises.
  if (api_version != kAPIVersion) {
    c.Add("apiVersion", fmt::format("apiVersion must be {}, got {}", base::Quote(kAPIVersion),
                                    base::Quote(api_version)));
  }
  if (kind != kKind) {
    c.Add("kind",
          fmt::format("kind must be {}, got {} — a unit file is kind Unit and belongs in {}",
                      base::Quote(kKind), base::Quote(kind), "kelto.yaml"));
  }
  if (!IsWorkflowName(name)) {
    c.Add("name",
          fmt::format("name {} must be lowercase alphanumeric with hyphens", base::Quote(name)));
  }
  if (version.empty()) c.Add("version", "version is required");
  if (agents.empty()) c.Add("agents", "at least one agent is required");
  CheckAgents(*this, c);
  CheckRoutes(*this, c);
  CheckState(*this, c);
  // A self-dependency or a self-route, already reported above, would also form a cycle. Checking
  // only a spec with no other problem keeps each problem to one report.
  if (c.empty()) {
    Ordering o = OrderOrCycle();
    if (o.cycle) c.Add("agents", o.cycle->message, o.cycle->agents);
  }
  return std::move(c).Take();
}

// Only the messages are kept; paths, agent lists and line numbers are dropped.
base::Status Spec::Validate() const {
  base::Problems problems;
  for (Diagnostic& d : Diagnostics()) problems.Add(std::move(d.message));
  return problems.ToStatus(fmt::format("invalid {}:", kFileName));
}

void Spec::ApplyDefaults() {
  // The backend is defaulted before the path check below, and a default memory backend never gets
  // a path.
  if (shared_state.backend.empty()) shared_state.backend = "memory";
  if (shared_state.backend == "file" && shared_state.path.empty()) {
    shared_state.path = std::string(kDefaultStatePath);
  }
  if (network.isolation.empty()) network.isolation = "process";
  for (Route& r : routing)
    if (r.condition.empty()) r.condition = "always";
}

base::Result<std::string> Spec::Marshal() const {
  // A path given without a backend reads as the memory backend with the
  // path kept; written back with the backend named, the same text would be
  // refused. The backend is left to its default there, so the file reads
  // back as the workflow it came from.
  if (shared_state.backend == "memory" && !shared_state.path.empty()) {
    // A copy, so the const spec itself keeps "memory" and stays unchanged.
    Spec written = *this;
    written.shared_state.backend.clear();
    return strictyaml::EncodeDocument(written);
  }
  return strictyaml::EncodeDocument(*this);
}

base::Result<Spec> Parse(std::string_view text) {
  Spec spec;
  // The default mode, unlike Diagnose's kEveryProblem, ends at the first reading problem.
  strictyaml::Decoder d;
  if (auto st = strictyaml::DecodeDocument(d, text, &spec); !st) {
    return base::Wrap(st.error(), fmt::format("parse {}", kFileName));
  }
  // Validation must come before defaults. A path given without a backend is accepted, but once the
  // memory default is filled in, the same spec would be refused.
  KELTO_TRY(spec.Validate());
  spec.ApplyDefaults();
  return spec;
}

Diagnosis Diagnose(std::string_view text) {
  Diagnosis out;
  Spec spec;
  strictyaml::Decoder d(strictyaml::Mode::kEveryProblem);
  // A failure here, such as a syntax error or an empty text, gives one diagnostic and no spec.
  if (auto st = strictyaml::DecodeDocument(d, text, &spec); !st) {
    std::string_view why = st.error().message();
    if (why.starts_with("yaml: ")) why.remove_prefix(6);
    out.diagnostics.push_back(ReadingDiagnostic(why));
    return out;
  }
  // In kEveryProblem mode, decoding still fills spec while it gathers soft problems such as
  // unknown keys, wrong types and repeated keys.
  const base::Problems problems = d.problems();
  for (const std::string& problem : problems.items()) {
    out.diagnostics.push_back(ReadingDiagnostic(problem));
  }
  const bool read_cleanly = out.diagnostics.empty();
  for (Diagnostic& diag : spec.Diagnostics()) out.diagnostics.push_back(std::move(diag));
  // Defaults are applied only when nothing at all was found, so a spec with problems comes back
  // exactly as written.
  if (read_cleanly && out.diagnostics.empty()) spec.ApplyDefaults();
  out.spec = std::move(spec);
  return out;
}

base::Json ToJson(const Spec& spec) { return base::EncodeJson(spec); }

// The decoded spec is returned without Validate or ApplyDefaults.
base::Result<Spec> FromJson(const base::Json& json) {
  Spec spec;
  KELTO_TRY(base::DecodeJson(json, &spec));
  return spec;
}

base::Json ToJson(const Diagnostic& d) { return base::EncodeJson(d); }

base::Result<std::string> SpecFilePath(const std::string& location) {
  // A Stat failure, such as a missing path, comes back unchanged. A folder gives
  // folder/kelto-compose.yaml, which is not checked here to exist.
  KELTO_TRY_ASSIGN(base::FileInfo info, base::Stat(location));
  if (info.IsDir()) return base::JoinPath(location, kFileName);
  return location;
}

base::Result<std::string> ReadSpecFile(const std::string& location) {
  KELTO_TRY_ASSIGN(std::string path, SpecFilePath(location));
  return base::ReadRegularFile(path, kMaxFileBytes);
}

base::Result<Spec> Load(const std::string& location) {
  KELTO_TRY_ASSIGN(std::string path, SpecFilePath(location));
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxFileBytes));
  auto spec = Parse(text);
  // Parse and validation errors get the file's path as prefix; read errors come back without it.
  if (!spec) return base::Wrap(spec.error(), path);
  return spec;
}

bool IsWorkflowName(std::string_view s) {
  // "a-b" and "a--b" pass; "-a", "a-", "A" and "" fail. Only the two ends are checked for hyphens.
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  return true;
}

}  // namespace kelto::workflow
