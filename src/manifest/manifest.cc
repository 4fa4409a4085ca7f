#include "manifest/manifest.h"

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "strictyaml/strictyaml.h"

namespace kelto::manifest {

using strictyaml::Record;

// Strict decoders, one per record: each refuses keys its record does not
// declare. Found by the list, map and optional templates of strictyaml.

base::Status Decode(const YAML::Node& n, Requirements* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"min_context", "tool_calling", "max_size_mb",
                                              "min_quality_score"}));
  KELTO_TRY(r.Field("min_context", &out->min_context));
  KELTO_TRY(r.Field("tool_calling", &out->tool_calling));
  KELTO_TRY(r.Field("max_size_mb", &out->max_size_mb));
  return r.Field("min_quality_score", &out->min_quality_score);
}

base::Status Decode(const YAML::Node& n, Candidate* out) {
  KELTO_TRY_ASSIGN(Record r,
                   Record::Open(n, {"source", "size_bytes", "weight", "context", "sha256"}));
  KELTO_TRY(r.Field("source", &out->source));
  KELTO_TRY(r.Field("size_bytes", &out->size_bytes));
  KELTO_TRY(r.Field("weight", &out->weight));
  KELTO_TRY(r.Field("context", &out->context));
  return r.Field("sha256", &out->sha256);
}

base::Status Decode(const YAML::Node& n, Model* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"id", "source", "sha256", "format", "size_bytes",
                                              "context", "temperature", "profile", "requirements",
                                              "candidates", "selection_strategy"}));
  KELTO_TRY(r.Field("id", &out->id));
  KELTO_TRY(r.Field("source", &out->source));
  KELTO_TRY(r.Field("sha256", &out->sha256));
  KELTO_TRY(r.Field("format", &out->format));
  KELTO_TRY(r.Field("size_bytes", &out->size_bytes));
  KELTO_TRY(r.Field("context", &out->context));
  KELTO_TRY(r.Field("temperature", &out->temperature));
  KELTO_TRY(r.Field("profile", &out->profile));
  KELTO_TRY(r.Field("requirements", &out->requirements));
  KELTO_TRY(r.Field("candidates", &out->candidates));
  return r.Field("selection_strategy", &out->selection_strategy);
}

base::Status Decode(const YAML::Node& n, Entrypoint* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"type", "script", "system_prompt"}));
  KELTO_TRY(r.Field("type", &out->type));
  KELTO_TRY(r.Field("script", &out->script));
  return r.Field("system_prompt", &out->system_prompt);
}

base::Status Decode(const YAML::Node& n, ToolExec* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"type", "command"}));
  KELTO_TRY(r.Field("type", &out->type));
  return r.Field("command", &out->command);
}

base::Status Decode(const YAML::Node& n, Tool* out) {
  KELTO_TRY_ASSIGN(Record r,
                   Record::Open(n, {"name", "description", "parameters", "exec", "capabilities"}));
  KELTO_TRY(r.Field("name", &out->name));
  KELTO_TRY(r.Field("description", &out->description));
  YAML::Node params = r.Get("parameters");
  if (!strictyaml::IsNullValue(params)) {
    // A map from text to any value: free keys, but a mapping all the same.
    if (!params.IsMap()) {
      return strictyaml::NodeError(params, "parameters: expected a mapping");
    }
    nlohmann::json value;
    KELTO_TRY(strictyaml::Decode(params, &value));
    out->parameters = std::move(value);
  }
  KELTO_TRY(r.Field("exec", &out->exec));
  return r.Field("capabilities", &out->capabilities);
}

base::Status Decode(const YAML::Node& n, MCPSandbox* out) {
  KELTO_TRY_ASSIGN(Record r,
                   Record::Open(n, {"read_only", "allowed_paths", "blocked_paths", "network"}));
  KELTO_TRY(r.Field("read_only", &out->read_only));
  KELTO_TRY(r.Field("allowed_paths", &out->allowed_paths));
  KELTO_TRY(r.Field("blocked_paths", &out->blocked_paths));
  return r.Field("network", &out->network);
}

base::Status Decode(const YAML::Node& n, MCPServer* out) {
  KELTO_TRY_ASSIGN(Record r,
                   Record::Open(n, {"source", "command", "env", "sandbox", "tools", "timeout"}));
  KELTO_TRY(r.Field("source", &out->source));
  KELTO_TRY(r.Field("command", &out->command));
  KELTO_TRY(r.Field("env", &out->env));
  KELTO_TRY(r.Field("sandbox", &out->sandbox));
  KELTO_TRY(r.Field("tools", &out->tools));
  return r.Field("timeout", &out->timeout);
}

base::Status Decode(const YAML::Node& n, SecretRef* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"name", "required", "env", "mount_path"}));
  KELTO_TRY(r.Field("name", &out->name));
  KELTO_TRY(r.Field("required", &out->required));
  KELTO_TRY(r.Field("env", &out->env));
  return r.Field("mount_path", &out->mount_path);
}

base::Status Decode(const YAML::Node& n, ConfigRef* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"name", "default", "env"}));
  KELTO_TRY(r.Field("name", &out->name));
  KELTO_TRY(r.Field("default", &out->default_value));
  return r.Field("env", &out->env);
}

base::Status Decode(const YAML::Node& n, Hardware* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"prefer", "min_memory_gb"}));
  KELTO_TRY(r.Field("prefer", &out->prefer));
  return r.Field("min_memory_gb", &out->min_memory_gb);
}

base::Status Decode(const YAML::Node& n, InstallTarget* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"os", "arch", "device"}));
  KELTO_TRY(r.Field("os", &out->os));
  KELTO_TRY(r.Field("arch", &out->arch));
  return r.Field("device", &out->device);
}

base::Status Decode(const YAML::Node& n, RuntimeBundle* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"name", "version", "path"}));
  KELTO_TRY(r.Field("name", &out->name));
  KELTO_TRY(r.Field("version", &out->version));
  return r.Field("path", &out->path);
}

base::Status Decode(const YAML::Node& n, Installation* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"targets", "runtime"}));
  KELTO_TRY(r.Field("targets", &out->targets));
  return r.Field("runtime", &out->runtime);
}

base::Status Decode(const YAML::Node& n, Documents* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"sources"}));
  return r.Field("sources", &out->sources);
}

base::Status Decode(const YAML::Node& n, Manifest* out) {
  KELTO_TRY_ASSIGN(Record r, Record::Open(n, {"apiVersion", "name", "version", "description",
                                              "author", "license", "models", "entrypoint", "tools",
                                              "mcp_servers", "secrets", "config", "capabilities",
                                              "hardware", "installation", "documents"}));
  KELTO_TRY(r.Field("apiVersion", &out->api_version));
  KELTO_TRY(r.Field("name", &out->name));
  KELTO_TRY(r.Field("version", &out->version));
  KELTO_TRY(r.Field("description", &out->description));
  KELTO_TRY(r.Field("author", &out->author));
  KELTO_TRY(r.Field("license", &out->license));
  KELTO_TRY(r.Field("models", &out->models));
  KELTO_TRY(r.Field("entrypoint", &out->entrypoint));
  KELTO_TRY(r.Field("tools", &out->tools));
  KELTO_TRY(r.Field("mcp_servers", &out->mcp_servers));
  KELTO_TRY(r.Field("secrets", &out->secrets));
  KELTO_TRY(r.Field("config", &out->config));
  KELTO_TRY(r.Field("capabilities", &out->capabilities));
  KELTO_TRY(r.Field("hardware", &out->hardware));
  KELTO_TRY(r.Field("installation", &out->installation));
  return r.Field("documents", &out->documents);
}

namespace {

void ApplyDefaults(Manifest& m) {
  if (m.hardware.prefer.empty()) m.hardware.prefer = {"npu", "gpu", "cpu"};
  for (Model& model : m.models) {
    if (model.format.empty()) model.format = "gguf";
    if (model.id.empty()) model.id = "main";
  }
  if (m.entrypoint.type.empty()) m.entrypoint.type = "chat";
}

// Writers: keys in declared order; optional keys are left out when empty.
using strictyaml::EmitText;

void Key(YAML::Emitter& e, const char* key) { e << YAML::Key << key << YAML::Value; }

void TextKey(YAML::Emitter& e, const char* key, const std::string& v, bool always = false) {
  if (v.empty() && !always) return;
  Key(e, key);
  EmitText(e, v);
}

void IntKey(YAML::Emitter& e, const char* key, int64_t v) {
  if (v == 0) return;
  Key(e, key);
  strictyaml::EmitInt(e, v);
}

void NumberKey(YAML::Emitter& e, const char* key, double v) {
  if (v == 0) return;
  Key(e, key);
  strictyaml::EmitNumber(e, v);
}

void FlagKey(YAML::Emitter& e, const char* key, bool v) {
  if (!v) return;
  Key(e, key);
  strictyaml::EmitBool(e, v);
}

void ListKey(YAML::Emitter& e, const char* key, const std::vector<std::string>& v,
             bool always = false) {
  if (v.empty() && !always) return;
  Key(e, key);
  strictyaml::EmitTextList(e, v);
}

void Emit(YAML::Emitter& e, const Requirements& r) {
  e << YAML::BeginMap;
  IntKey(e, "min_context", r.min_context);
  TextKey(e, "tool_calling", r.tool_calling);
  IntKey(e, "max_size_mb", r.max_size_mb);
  IntKey(e, "min_quality_score", r.min_quality_score);
  e << YAML::EndMap;
}

void Emit(YAML::Emitter& e, const Candidate& c) {
  e << YAML::BeginMap;
  TextKey(e, "source", c.source, true);
  IntKey(e, "size_bytes", c.size_bytes);
  NumberKey(e, "weight", c.weight);
  IntKey(e, "context", c.context);
  TextKey(e, "sha256", c.sha256);
  e << YAML::EndMap;
}

void Emit(YAML::Emitter& e, const Model& m) {
  e << YAML::BeginMap;
  TextKey(e, "id", m.id);
  TextKey(e, "source", m.source);
  TextKey(e, "sha256", m.sha256);
  TextKey(e, "format", m.format);
  IntKey(e, "size_bytes", m.size_bytes);
  IntKey(e, "context", m.context);
  if (m.temperature) {
    Key(e, "temperature");
    strictyaml::EmitNumber(e, *m.temperature);
  }
  TextKey(e, "profile", m.profile);
  if (m.requirements) {
    Key(e, "requirements");
    Emit(e, *m.requirements);
  }
  if (!m.candidates.empty()) {
    Key(e, "candidates");
    e << YAML::BeginSeq;
    for (const auto& c : m.candidates) Emit(e, c);
    e << YAML::EndSeq;
  }
  TextKey(e, "selection_strategy", m.selection_strategy);
  e << YAML::EndMap;
}

void Emit(YAML::Emitter& e, const Tool& t) {
  e << YAML::BeginMap;
  TextKey(e, "name", t.name, true);
  TextKey(e, "description", t.description, true);
  if (t.parameters) {
    Key(e, "parameters");
    strictyaml::EmitJson(e, *t.parameters);
  }
  Key(e, "exec");
  e << YAML::BeginMap;
  TextKey(e, "type", t.exec.type, true);
  ListKey(e, "command", t.exec.command, true);
  e << YAML::EndMap;
  ListKey(e, "capabilities", t.capabilities);
  e << YAML::EndMap;
}

void Emit(YAML::Emitter& e, const MCPServer& s) {
  e << YAML::BeginMap;
  TextKey(e, "source", s.source, true);
  ListKey(e, "command", s.command);
  if (!s.env.empty()) {
    Key(e, "env");
    e << YAML::BeginMap;
    for (const auto& [k, v] : s.env) {
      e << YAML::Key;
      EmitText(e, k);
      e << YAML::Value;
      EmitText(e, v);
    }
    e << YAML::EndMap;
  }
  if (s.sandbox != MCPSandbox{}) {
    Key(e, "sandbox");
    e << YAML::BeginMap;
    FlagKey(e, "read_only", s.sandbox.read_only);
    ListKey(e, "allowed_paths", s.sandbox.allowed_paths);
    ListKey(e, "blocked_paths", s.sandbox.blocked_paths);
    FlagKey(e, "network", s.sandbox.network);
    e << YAML::EndMap;
  }
  ListKey(e, "tools", s.tools);
  TextKey(e, "timeout", s.timeout);
  e << YAML::EndMap;
}

}  // namespace

std::string Model::Strategy() const {
  return selection_strategy.empty() ? "best_eval_score" : selection_strategy;
}

std::string Model::ProfileName() const { return profile.empty() ? "default" : profile; }

std::vector<std::string> Manifest::MCPNames() const {
  std::vector<std::string> names;
  names.reserve(mcp_servers.size());
  for (const auto& entry : mcp_servers) names.push_back(entry.first);
  std::sort(names.begin(), names.end());  // std::map already is; keep the promise explicit
  return names;
}

std::string Manifest::Ref() const { return name + ":" + version; }

base::Result<std::string> Manifest::Marshal() const {
  YAML::Emitter e;
  e.SetIndent(2);
  e << YAML::BeginMap;
  TextKey(e, "apiVersion", api_version, true);
  TextKey(e, "name", name, true);
  TextKey(e, "version", version, true);
  TextKey(e, "description", description);
  TextKey(e, "author", author);
  TextKey(e, "license", license);
  if (!models.empty()) {  // a script unit may have none
    Key(e, "models");
    e << YAML::BeginSeq;
    for (const auto& model : models) Emit(e, model);
    e << YAML::EndSeq;
  }
  if (entrypoint != Entrypoint{}) {
    Key(e, "entrypoint");
    e << YAML::BeginMap;
    TextKey(e, "type", entrypoint.type);
    TextKey(e, "script", entrypoint.script);
    TextKey(e, "system_prompt", entrypoint.system_prompt);
    e << YAML::EndMap;
  }
  if (!tools.empty()) {
    Key(e, "tools");
    e << YAML::BeginSeq;
    for (const auto& t : tools) Emit(e, t);
    e << YAML::EndSeq;
  }
  if (!mcp_servers.empty()) {
    Key(e, "mcp_servers");
    e << YAML::BeginMap;
    for (const auto& [server_name, server] : mcp_servers) {
      e << YAML::Key;
      EmitText(e, server_name);
      e << YAML::Value;
      Emit(e, server);
    }
    e << YAML::EndMap;
  }
  if (!secrets.empty()) {
    Key(e, "secrets");
    e << YAML::BeginSeq;
    for (const auto& s : secrets) {
      e << YAML::BeginMap;
      TextKey(e, "name", s.name, true);
      FlagKey(e, "required", s.required);
      TextKey(e, "env", s.env);
      TextKey(e, "mount_path", s.mount_path);
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  if (!config.empty()) {
    Key(e, "config");
    e << YAML::BeginSeq;
    for (const auto& c : config) {
      e << YAML::BeginMap;
      TextKey(e, "name", c.name, true);
      TextKey(e, "default", c.default_value);
      TextKey(e, "env", c.env);
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  ListKey(e, "capabilities", capabilities);
  if (hardware != Hardware{}) {
    Key(e, "hardware");
    e << YAML::BeginMap;
    ListKey(e, "prefer", hardware.prefer);
    NumberKey(e, "min_memory_gb", hardware.min_memory_gb);
    e << YAML::EndMap;
  }
  if (installation != Installation{}) {
    Key(e, "installation");
    e << YAML::BeginMap;
    if (!installation.targets.empty()) {
      Key(e, "targets");
      e << YAML::BeginSeq;
      for (const auto& t : installation.targets) {
        e << YAML::BeginMap;
        TextKey(e, "os", t.os, true);
        TextKey(e, "arch", t.arch, true);
        TextKey(e, "device", t.device);
        e << YAML::EndMap;
      }
      e << YAML::EndSeq;
    }
    if (installation.runtime) {
      Key(e, "runtime");
      e << YAML::BeginMap;
      TextKey(e, "name", installation.runtime->name, true);
      TextKey(e, "version", installation.runtime->version, true);
      TextKey(e, "path", installation.runtime->path, true);
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  if (documents) {
    Key(e, "documents");
    e << YAML::BeginMap;
    ListKey(e, "sources", documents->sources, true);
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  return strictyaml::Finish(e);
}

base::Result<Manifest> Load(const std::string& path) {
  std::string file = path;
  if (base::IsDir(path)) file = base::JoinPath(path, kFileName);
  KELTO_TRY_ASSIGN(std::string bytes, base::ReadFile(file));
  return Parse(bytes);
}

base::Result<Manifest> DecodeStrict(std::string_view bytes) {
  auto root = strictyaml::LoadFirst(bytes);
  if (!root) return base::Wrap(root.error(), "parse kelto.yaml");
  Manifest m;
  auto decoded = Decode(*root, &m);
  if (!decoded) return base::Wrap(decoded.error(), "parse kelto.yaml");
  return m;
}

base::Result<Manifest> Parse(std::string_view bytes) {
  KELTO_TRY_ASSIGN(Manifest m, DecodeStrict(bytes));
  KELTO_TRY(m.Validate());
  ApplyDefaults(m);
  return m;
}

}  // namespace kelto::manifest
