#pragma once

// The workflow file kelto-compose.yaml: agents (each a unit run by
// reference), the routes that carry one agent's output to another under a
// condition and an optional transform, the shared-state bus and a network
// setting.
//
//   apiVersion: keltovan-spec/v1
//   kind: Workflow
//   name: research
//   version: 0.1.0
//   agents:
//     researcher: {unit: researcher:0.1.0}
//     writer: {unit: writer:0.1.0}
//   routing:
//     - from: researcher
//       to: writer
//       condition: len(researcher.output) > 200
//
// Reading is strict: keys a record does not declare and values of the
// wrong type are problems, each with its line. Diagnose collects every
// problem of a text as a Diagnostic (path, message, agents, line) for
// `compose validate` and editors; Parse refuses a text with any problem.
// The same records travel as JSON under the same keys.
//
// The agents mapping has no order: every listing of agents is sorted by
// name in byte order. Routes keep their file order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"

namespace kelto::workflow {

// The format tag and kind every workflow carries, and the file's usual name.
inline constexpr std::string_view kAPIVersion = "keltovan-spec/v1";
inline constexpr std::string_view kKind = "Workflow";
inline constexpr std::string_view kFileName = "kelto-compose.yaml";
// The largest workflow file Load reads.
inline constexpr uint64_t kMaxFileBytes = 64 << 20;

struct Hardware {
  std::vector<std::string> prefer;  // "npu", "gpu" or "cpu", most preferred first

  template <typename V>
  void Fields(V& v) {
    v("prefer", prefer, base::kOmitEmpty);
  }
  bool operator==(const Hardware&) const = default;
};

struct Agent {
  std::string unit;   // a unit reference
  std::string model;  // replaces the unit's model; empty: the unit's own
  Hardware hardware;
  std::vector<std::string> depends_on;  // ordering without data flow
  std::map<std::string, std::string> env;
  int64_t max_tokens = 0;  // 0: the run's default
  int64_t restart = 0;     // further attempts after a failed one
  int64_t max_memory_mb = 0;
  int64_t max_cpu_percent = 0;

  template <typename V>
  void Fields(V& v) {
    v("unit", unit, base::kRequired);
    v("model", model, base::kOmitEmpty);
    v("hardware", hardware);
    v("depends_on", depends_on, base::kOmitEmpty);
    v("env", env, base::kOmitEmpty);
    v("max_tokens", max_tokens, base::kOmitEmpty);
    v("restart", restart, base::kOmitEmpty);
    v("max_memory_mb", max_memory_mb, base::kOmitEmpty);
    v("max_cpu_percent", max_cpu_percent, base::kOmitEmpty);
  }
  bool operator==(const Agent&) const = default;
};

struct Route {
  std::string from;
  std::string to;
  std::string condition;  // the condition language; empty: "always"
  std::string transform;  // a template; empty: the output passes unchanged

  template <typename V>
  void Fields(V& v) {
    v("from", from, base::kRequired);
    v("to", to, base::kRequired);
    v("condition", condition, base::kOmitEmpty);
    v("transform", transform, base::kOmitEmpty);
  }
  bool operator==(const Route&) const = default;
};

struct State {
  std::string backend;     // "memory" or "file"
  std::string path;        // the file backend's file, relative to the workflow's folder
  std::string encryption;  // empty or "aes256-gcm"

  template <typename V>
  void Fields(V& v) {
    v("backend", backend, base::kOmitEmpty);
    v("path", path, base::kOmitEmpty);
    v("encryption", encryption, base::kOmitEmpty);
  }
  bool operator==(const State&) const = default;
};

struct Network {
  std::string isolation;  // "process", "namespace" or "none"
  bool allow_loopback = false;

  template <typename V>
  void Fields(V& v) {
    v("isolation", isolation, base::kOmitEmpty);
    v("allow_loopback", allow_loopback, base::kOmitEmpty);
  }
  bool operator==(const Network&) const = default;
};

// One problem of a workflow file.
struct Diagnostic {
  std::string path;  // "agents.writer.unit", "routing[2].condition"; "" for the YAML text
  std::string message;
  std::vector<std::string> agents;  // the agents it concerns
  int64_t line = 0;                 // 1-based; 0 when not known

  template <typename V>
  void Fields(V& v) {
    v("path", path);
    v("message", message);
    v("agents", agents, base::kOmitEmpty);
    v("line", line, base::kOmitEmpty);
  }
  bool operator==(const Diagnostic&) const = default;
};

// A dependency cycle: every agent left out of the order, sorted, and the
// text "dependency cycle among agents: a → b → a".
struct CycleError {
  std::vector<std::string> agents;
  std::string message;
};

// The run order, or the cycle that prevents one.
struct Ordering {
  std::vector<std::string> order;
  std::optional<CycleError> cycle;
};

struct Spec {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  std::map<std::string, Agent> agents;
  std::vector<Route> routing;
  State shared_state;
  Network network;

  template <typename V>
  void Fields(V& v) {
    v("apiVersion", api_version, base::kRequired);
    v("kind", kind, base::kRequired);
    v("name", name, base::kRequired);
    v("version", version, base::kRequired);
    v("description", description, base::kOmitEmpty);
    v("author", author, base::kOmitEmpty);
    v("license", license, base::kOmitEmpty);
    v("agents", agents, base::kRequired);
    v("routing", routing, base::kOmitEmpty);
    v("shared_state", shared_state);
    v("network", network);
  }
  bool operator==(const Spec&) const = default;

  // name:version.
  std::string Ref() const { return name + ":" + version; }

  // Every problem of the workflow, in a fixed order: the header fields, each
  // agent in name order, each route in file order, the shared state, the
  // network, and, only when nothing else was found, a dependency cycle.
  std::vector<Diagnostic> Diagnostics() const;
  // None for a valid workflow; otherwise "invalid kelto-compose.yaml:" and one
  // line "  - <message>" per diagnostic.
  base::Status Validate() const;
  // Fills what a valid file may leave out: the memory bus, the file bus's
  // path "./.kelto/state.jsonl", process isolation, and "always" for every
  // empty condition.
  void ApplyDefaults();

  // The YAML text: keys in declared order, empty optional keys left out,
  // agents in name order.
  base::Result<std::string> Marshal() const;

  // Graph queries (workflow/graph.cc). Names compare as bytes.
  // Each agent's predecessors (from depends_on and from routes whose ends
  // are both agents), each list sorted and without repeats.
  std::map<std::string, std::vector<std::string>> Edges() const;
  // The run order: level by level, each level sorted; or the cycle.
  Ordering OrderOrCycle() const;
  // The run order, or the cycle's message as the error.
  base::Result<std::vector<std::string>> Order() const;
  // The routes that end at (Inbound) or start from (Outbound) `agent`, in
  // file order.
  std::vector<const Route*> Inbound(std::string_view agent) const;
  std::vector<const Route*> Outbound(std::string_view agent) const;
  // The agents, sorted, that no route ends at (Sources) or starts from
  // (Sinks); depends_on does not count.
  std::vector<std::string> Sources() const;
  std::vector<std::string> Sinks() const;
};

// Reads `text` strictly, validates it and applies the defaults. Fails with
// "parse kelto-compose.yaml: <reader's error>" or Validate's error.
base::Result<Spec> Parse(std::string_view text);

// What Diagnose makes of a text.
struct Diagnosis {
  // The workflow, when the text read as YAML (defaulted when there is no
  // diagnostic); none after a syntax error or an empty text.
  std::optional<Spec> spec;
  std::vector<Diagnostic> diagnostics;  // empty for a valid file
};

// Every problem of `text`: first those of reading (undeclared keys read
// `unknown field "foo"`, wrong types, repeated keys, each with its line),
// then the workflow's Diagnostics. A syntax error or an empty text gives one
// diagnostic and no workflow. Never fails otherwise.
Diagnosis Diagnose(std::string_view text);

// The line rule of reading problems: the first "line N:" gives the line;
// every "line N" mention is then dropped and the rest trimmed; an
// undeclared key's report reads `unknown field "foo"`, and a repeated key's
// keeps its first line as `(first given on row 3)`.
Diagnostic ReadingDiagnostic(std::string_view problem);

// JSON under the file's keys (records always written, empty optional
// values left out), and back; undeclared keys are ignored when reading.
base::Json ToJson(const Spec& spec);
base::Result<Spec> FromJson(const base::Json& json);
base::Json ToJson(const Diagnostic& d);

// Whether `s` may name a workflow: ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$.
bool IsWorkflowName(std::string_view s);

// The file a location stands for: the location itself, or kFileName
// inside it when it is a folder.
base::Result<std::string> SpecFilePath(const std::string& location);
// The bytes of that file (at most kMaxFileBytes).
base::Result<std::string> ReadSpecFile(const std::string& location);
// Reads and parses that file; a parse error reads "<file>: <error>".
base::Result<Spec> Load(const std::string& location);

}  // namespace kelto::workflow
