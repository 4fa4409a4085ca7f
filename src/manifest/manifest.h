#pragma once

// The unit manifest, kelto.yaml: its records, strict loading, validation,
// defaults, the YAML writer and the JSON form a built unit carries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_box.h"
#include "base/json_fwd.h"
#include "base/outcome.h"
#include "base/problems.h"

namespace kelto::manifest {

// Each record lists its fields once (`Fields`), with the key it has in
// kelto.yaml and the name it has in the JSON form; strict YAML decoding, the
// YAML writer and both directions of the JSON form follow that list. Lists
// and maps remember whether they were written at all (base::List,
// base::Map), so that the JSON form keeps [] and {} apart from null.

using base::kObject;
using base::kRequired;

// The format tag every manifest carries in `apiVersion`.
inline constexpr std::string_view kAPIVersion = "keltovan-spec/v1";

// The sampling temperature of a run whose model states none.
inline constexpr double kDefaultTemperature = 0.7;
// The manifest's file name inside a unit directory.
inline constexpr std::string_view kFileName = "kelto.yaml";
// The largest manifest file Load reads; a manifest is a few kilobytes.
inline constexpr uint64_t kMaxFileBytes = 16 << 20;

// Bars every candidate of a model entry must clear (automatic model choice).
struct Requirements {
  int64_t min_context = 0;        // min_context; 0: no bar
  std::string tool_calling;       // "required", "preferred", "none" or empty
  int64_t max_size_mb = 0;        // max_size_mb, units of 2^20 bytes; 0: no bar
  int64_t min_quality_score = 0;  // 0: no bar

  template <typename V>
  void Fields(V& v) {
    v({"min_context", "MinContext"}, min_context);
    v({"tool_calling", "ToolCalling"}, tool_calling);
    v({"max_size_mb", "MaxSizeMB"}, max_size_mb);
    v({"min_quality_score", "MinQualityScore"}, min_quality_score);
  }

  bool operator==(const Requirements&) const = default;
};

// One model to choose among on the target machine.
struct Candidate {
  std::string source;
  int64_t size_bytes = 0;
  double weight = 0;    // 0 or less counts as 1 in model choice
  int64_t context = 0;  // 0: the entry's context
  std::string sha256;

  template <typename V>
  void Fields(V& v) {
    v({"source", "Source"}, source, kRequired);
    v({"size_bytes", "SizeBytes"}, size_bytes);
    v({"weight", "Weight"}, weight);
    v({"context", "Context"}, context);
    v({"sha256", "SHA256"}, sha256);
  }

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
  base::List<Candidate> candidates;
  std::string selection_strategy;  // only with candidates

  template <typename V>
  void Fields(V& v) {
    v({"id", "ID"}, id);
    v({"source", "Source"}, source);
    v({"sha256", "SHA256"}, sha256);
    v({"format", "Format"}, format);
    v({"size_bytes", "SizeBytes"}, size_bytes);
    v({"context", "Context"}, context);
    v({"temperature", "Temperature"}, temperature);
    v({"profile", "Profile"}, profile);
    v({"requirements", "Requirements"}, requirements);
    v({"candidates", "Candidates"}, candidates);
    v({"selection_strategy", "SelectionStrategy"}, selection_strategy);
  }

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

  template <typename V>
  void Fields(V& v) {
    v({"type", "Type"}, type);
    v({"script", "Script"}, script);
    v({"system_prompt", "SystemPrompt"}, system_prompt);
  }

  bool operator==(const Entrypoint&) const = default;
};

// How a script tool runs.
struct ToolExec {
  std::string type;  // must be "script"
  base::List<std::string> command;

  template <typename V>
  void Fields(V& v) {
    v({"type", "Type"}, type, kRequired);
    v({"command", "Command"}, command, kRequired);
  }

  bool operator==(const ToolExec&) const = default;
};

// One script tool offered to the model.
struct Tool {
  std::string name;
  std::string description;
  // JSON Schema of the arguments, free-form: a JSON object whose keys sort in
  // ascending order at every level. Absent when the key is missing or empty.
  std::optional<base::SortedJson> parameters;
  ToolExec exec;
  base::List<std::string> capabilities;

  template <typename V>
  void Fields(V& v) {
    v({"name", "Name"}, name, kRequired);
    v({"description", "Description"}, description, kRequired);
    v({"parameters", "Parameters"}, parameters, kObject);
    v({"exec", "Exec"}, exec, kRequired);
    v({"capabilities", "Capabilities"}, capabilities);
  }

  bool operator==(const Tool&) const = default;
};

// Confinement of an MCP server process.
struct MCPSandbox {
  bool read_only = false;
  base::List<std::string> allowed_paths;
  base::List<std::string> blocked_paths;
  bool network = false;

  template <typename V>
  void Fields(V& v) {
    v({"read_only", "ReadOnly"}, read_only);
    v({"allowed_paths", "AllowedPaths"}, allowed_paths);
    v({"blocked_paths", "BlockedPaths"}, blocked_paths);
    v({"network", "Network"}, network);
  }

  bool operator==(const MCPSandbox&) const = default;
};

// One value of `mcp_servers`; the map key is the server's name.
struct MCPServer {
  std::string source;
  base::List<std::string> command;
  base::Map<std::string> env;
  MCPSandbox sandbox;
  base::List<std::string> tools;  // empty: all of the server's tools
  std::string timeout;            // duration text; empty: 30 seconds

  template <typename V>
  void Fields(V& v) {
    v({"source", "Source"}, source, kRequired);
    v({"command", "Command"}, command);
    v({"env", "Env"}, env);
    v({"sandbox", "Sandbox"}, sandbox);
    v({"tools", "Tools"}, tools);
    v({"timeout", "Timeout"}, timeout);
  }

  bool operator==(const MCPServer&) const = default;
};

// A secret the unit reads.
struct SecretRef {
  std::string name;
  bool required = false;
  std::string env;
  std::string mount_path;  // absolute; the value arrives as a file

  template <typename V>
  void Fields(V& v) {
    v({"name", "Name"}, name, kRequired);
    v({"required", "Required"}, required);
    v({"env", "Env"}, env);
    v({"mount_path", "MountPath"}, mount_path);
  }

  // env, or name when env is empty.
  std::string EnvName() const { return env.empty() ? name : env; }

  bool operator==(const SecretRef&) const = default;
};

// A configuration value the unit reads.
struct ConfigRef {
  std::string name;
  std::string default_value;  // YAML key "default"
  std::string env;

  template <typename V>
  void Fields(V& v) {
    v({"name", "Name"}, name, kRequired);
    v({"default", "Default"}, default_value);
    v({"env", "Env"}, env);
  }

  // env, or name when env is empty.
  std::string EnvName() const { return env.empty() ? name : env; }

  bool operator==(const ConfigRef&) const = default;
};

// Accelerator preference and memory need.
struct Hardware {
  base::List<std::string> prefer;  // default "npu", "gpu", "cpu"
  double min_memory_gb = 0;

  template <typename V>
  void Fields(V& v) {
    v({"prefer", "Prefer"}, prefer);
    v({"min_memory_gb", "MinMemoryGB"}, min_memory_gb);
  }

  bool operator==(const Hardware&) const = default;
};

// A platform the unit declares it runs on.
struct InstallTarget {
  std::string os;
  std::string arch;
  std::string device;  // "cpu", "gpu", "npu" or empty

  template <typename V>
  void Fields(V& v) {
    v({"os", "OS"}, os, kRequired);
    v({"arch", "Arch"}, arch, kRequired);
    v({"device", "Device"}, device);
  }

  bool operator==(const InstallTarget&) const = default;
};

// An inference runtime package shipped inside the unit directory.
struct RuntimeBundle {
  std::string name;
  std::string version;
  std::string path;  // relative to the unit directory

  template <typename V>
  void Fields(V& v) {
    v({"name", "Name"}, name, kRequired);
    v({"version", "Version"}, version, kRequired);
    v({"path", "Path"}, path, kRequired);
  }

  bool operator==(const RuntimeBundle&) const = default;
};

struct Installation {
  base::List<InstallTarget> targets;
  std::optional<RuntimeBundle> runtime;

  template <typename V>
  void Fields(V& v) {
    v({"targets", "Targets"}, targets);
    v({"runtime", "Runtime"}, runtime);
  }

  bool operator==(const Installation&) const = default;
};

// Documents shipped with the unit for document answering.
struct Documents {
  base::List<std::string> sources;  // relative, forward slashes

  template <typename V>
  void Fields(V& v) {
    v({"sources", "Sources"}, sources, kRequired);
  }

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
  base::List<Model> models;
  Entrypoint entrypoint;
  base::List<Tool> tools;
  base::Map<MCPServer> mcp_servers;
  base::List<SecretRef> secrets;
  base::List<ConfigRef> config;
  base::List<std::string> capabilities;
  Hardware hardware;
  Installation installation;
  std::optional<Documents> documents;

  template <typename V>
  void Fields(V& v) {
    v({"apiVersion", "APIVersion"}, api_version, kRequired);
    v({"name", "Name"}, name, kRequired);
    v({"version", "Version"}, version, kRequired);
    v({"description", "Description"}, description);
    v({"author", "Author"}, author);
    v({"license", "License"}, license);
    v({"models", "Models"}, models);
    v({"entrypoint", "Entrypoint"}, entrypoint);
    v({"tools", "Tools"}, tools);
    v({"mcp_servers", "MCPServers"}, mcp_servers);
    v({"secrets", "Secrets"}, secrets);
    v({"config", "Config"}, config);
    v({"capabilities", "Capabilities"}, capabilities);
    v({"hardware", "Hardware"}, hardware);
    v({"installation", "Installation"}, installation);
    v({"documents", "Documents"}, documents);
  }

  // Every broken rule, collected into one error "invalid manifest:\n  - ...";
  // nothing when the manifest is valid. Reads the manifest as written.
  base::Status Validate() const;
  // The keys of mcp_servers in ascending byte order.
  std::vector<std::string> MCPNames() const;
  // Whether capabilities lists `capability`.
  bool Declares(std::string_view capability) const;
  // "name:version", neither part checked.
  std::string Ref() const;
  // The manifest as YAML text; optional keys are left out when empty.
  base::Result<std::string> Marshal() const;

  bool operator==(const Manifest&) const = default;
};

// Whether `name` is a valid unit name: lower-case letters and digits, with
// inner hyphens.
bool ValidUnitName(std::string_view name);

// Reads `path` (a unit directory holding kelto.yaml, or a manifest file of any
// name) and hands its bytes to Parse. File-system errors come back unchanged.
base::Result<Manifest> Load(const std::string& path);

// Strict decoding of the first YAML document, then Validate, then the
// defaults. Decoding failures read "parse kelto.yaml: <cause naming the line>".
base::Result<Manifest> Parse(std::string_view bytes);

// Strict decoding alone, without Validate or the defaults: the manifest as
// written, for editors that check it themselves. Errors as for Parse.
base::Result<Manifest> DecodeStrict(std::string_view bytes);

// What strict decoding that goes on past problems gives: the manifest as far
// as it decoded, every problem ("line N: <problem>", in document order), and
// the line of every key by path ("models[0].source", "mcp_servers.web"), so
// that an editor can show all problems at once and a validator's problems
// can be placed on their lines.
struct Decoded {
  Manifest manifest;
  std::vector<std::string> problems;
  base::LineIndex lines;
};

// Strict decoding in collecting mode, without Validate or the defaults. Its
// error, when there are problems, is "parse kelto.yaml:" followed by one
// line "  - <problem>" per problem; a syntax error ends decoding and is the
// last problem.
base::Outcome<Decoded> DecodeAll(std::string_view bytes);

// The JSON form carried in a built unit's config: every field present under
// its record field name (APIVersion, Models, ID, SHA256, ...) in declared
// order; absent lists, maps and optional records as null, lists and maps
// written empty as [] and {}; map keys sorted.
base::Json ToJson(const Manifest& m);
// Reads the JSON form back (no validation, no defaults). Errors name the
// field whose value has the wrong kind.
base::Result<Manifest> FromJson(const base::Json& j);

}  // namespace kelto::manifest
