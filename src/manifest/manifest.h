#pragma once

// The unit manifest, kelto.yaml: its records, strict loading, validation,
// defaults, the YAML writer and the JSON form a built unit carries.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelto::manifest {

// The format tag every manifest carries in `apiVersion`.
inline constexpr std::string_view kAPIVersion = "keltovan-spec/v1";
// The manifest's file name inside a unit directory.
inline constexpr std::string_view kFileName = "kelto.yaml";

// Bars every candidate of a model entry must clear (automatic model choice).
struct Requirements {
  int64_t min_context = 0;        // min_context; 0: no bar
  std::string tool_calling;       // "required", "preferred", "none" or empty
  int64_t max_size_mb = 0;        // max_size_mb, units of 2^20 bytes; 0: no bar
  int64_t min_quality_score = 0;  // 0: no bar

  bool operator==(const Requirements&) const = default;
};

// One model to choose among on the target machine.
struct Candidate {
  std::string source;
  int64_t size_bytes = 0;
  double weight = 0;    // 0 or less counts as 1 in model choice
  int64_t context = 0;  // 0: the entry's context
  std::string sha256;

  bool operator==(const Candidate&) const = default;
};

// One entry of `models`.
struct Model {
  std::string id;      // default "main"
  std::string source;  // model source; empty when candidates are given
  std::string sha256;  // pin: 64 lower-case hex digits, optionally "sha256:"-prefixed
  std::string format;  // default "gguf"
  int64_t size_bytes = 0;
  int64_t context = 0;                // 0: the backend's own default
  std::optional<double> temperature;  // absent leaves the caller's default
  std::string profile;
  std::optional<Requirements> requirements;  // only with candidates
  std::vector<Candidate> candidates;
  std::string selection_strategy;  // only with candidates

  // True when the entry has at least one candidate.
  bool Auto() const { return !candidates.empty(); }
  // selection_strategy, or "best_eval_score" when empty.
  std::string Strategy() const;
  // profile, or "default" when empty.
  std::string ProfileName() const;

  bool operator==(const Model&) const = default;
};

// How the unit runs.
struct Entrypoint {
  std::string type;  // "chat" (default) or "script"
  std::string script;
  std::string system_prompt;

  bool operator==(const Entrypoint&) const = default;
};

// How a script tool runs.
struct ToolExec {
  std::string type;  // must be "script"
  std::vector<std::string> command;

  bool operator==(const ToolExec&) const = default;
};

// One script tool offered to the model.
struct Tool {
  std::string name;
  std::string description;
  // JSON Schema of the arguments, free-form: a JSON object whose keys sort in
  // ascending order at every level. Absent when the key is missing or empty.
  std::optional<nlohmann::json> parameters;
  ToolExec exec;
  std::vector<std::string> capabilities;

  bool operator==(const Tool&) const = default;
};

// Confinement of an MCP server process.
struct MCPSandbox {
  bool read_only = false;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> blocked_paths;
  bool network = false;

  bool operator==(const MCPSandbox&) const = default;
};

// One value of `mcp_servers`; the map key is the server's name.
struct MCPServer {
  std::string source;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  MCPSandbox sandbox;
  std::vector<std::string> tools;  // empty: all of the server's tools
  std::string timeout;             // duration text; empty: 30 seconds

  bool operator==(const MCPServer&) const = default;
};

// A secret the unit reads.
struct SecretRef {
  std::string name;
  bool required = false;
  std::string env;
  std::string mount_path;  // absolute; the value arrives as a file

  // env, or name when env is empty.
  std::string EnvName() const { return env.empty() ? name : env; }

  bool operator==(const SecretRef&) const = default;
};

// A configuration value the unit reads.
struct ConfigRef {
  std::string name;
  std::string default_value;  // YAML key "default"
  std::string env;

  // env, or name when env is empty.
  std::string EnvName() const { return env.empty() ? name : env; }

  bool operator==(const ConfigRef&) const = default;
};

// Accelerator preference and memory need.
struct Hardware {
  std::vector<std::string> prefer;  // default "npu", "gpu", "cpu"
  double min_memory_gb = 0;

  bool operator==(const Hardware&) const = default;
};

// A platform the unit declares it runs on.
struct InstallTarget {
  std::string os;
  std::string arch;
  std::string device;  // "cpu", "gpu", "npu" or empty

  bool operator==(const InstallTarget&) const = default;
};

// An inference runtime package shipped inside the unit directory.
struct RuntimeBundle {
  std::string name;
  std::string version;
  std::string path;  // relative to the unit directory

  bool operator==(const RuntimeBundle&) const = default;
};

struct Installation {
  std::vector<InstallTarget> targets;
  std::optional<RuntimeBundle> runtime;

  bool operator==(const Installation&) const = default;
};

// Documents shipped with the unit for document answering.
struct Documents {
  std::vector<std::string> sources;  // relative, forward slashes

  bool operator==(const Documents&) const = default;
};

// The manifest document.
struct Manifest {
  std::string api_version;  // YAML key "apiVersion"
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  std::vector<Model> models;
  Entrypoint entrypoint;
  std::vector<Tool> tools;
  std::map<std::string, MCPServer> mcp_servers;
  std::vector<SecretRef> secrets;
  std::vector<ConfigRef> config;
  std::vector<std::string> capabilities;
  Hardware hardware;
  Installation installation;
  std::optional<Documents> documents;

  // Every broken rule, collected into one error "invalid manifest:\n  - ...";
  // nothing when the manifest is valid. Reads the manifest as written.
  base::Status Validate() const;
  // The keys of mcp_servers in ascending byte order.
  std::vector<std::string> MCPNames() const;
  // "name:version", neither part checked.
  std::string Ref() const;
  // The manifest as YAML text; optional keys are left out when empty.
  base::Result<std::string> Marshal() const;

  bool operator==(const Manifest&) const = default;
};

// Reads `path` (a unit directory holding kelto.yaml, or a manifest file of any
// name) and hands its bytes to Parse. File-system errors come back unchanged.
base::Result<Manifest> Load(const std::string& path);

// Strict decoding of the first YAML document, then Validate, then the
// defaults. Decoding failures read "parse kelto.yaml: <cause naming the line>".
base::Result<Manifest> Parse(std::string_view bytes);

// Strict decoding alone, without Validate or the defaults: the manifest as
// written, for editors that check it themselves. Errors as for Parse.
base::Result<Manifest> DecodeStrict(std::string_view bytes);

// The JSON form carried in a built unit's config: every field present under
// its record field name (APIVersion, Models, ID, SHA256, ...) in declared
// order; absent lists, maps and optional records as null; map keys sorted.
base::Json ToJson(const Manifest& m);
// Reads the JSON form back (no validation, no defaults). Errors name the
// field whose value has the wrong kind.
base::Result<Manifest> FromJson(const base::Json& j);

}  // namespace kelto::manifest
