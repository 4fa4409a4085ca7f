// The JSON form of a manifest, carried in a built unit's config: every field
// present under its record field name, in declared order.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "manifest/manifest.h"

namespace kelto::manifest {
namespace {

using base::Json;

Json TextList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

template <typename T, typename F>
Json List(const std::vector<T>& v, F each) {
  if (v.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& item : v) out.push_back(each(item));
  return out;
}

// Free-form values keep their (sorted) key order.
Json FromFree(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, child] : v.items()) out[k] = FromFree(child);
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& child : v) out.push_back(FromFree(child));
      return out;
    }
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// As deep as the YAML reader lets a free-form value be.
constexpr int kMaxFreeDepth = 256;

// A free-form value read back; false when it nests deeper than the YAML
// reader allows (the form may come from elsewhere than this program).
bool ToFree(const Json& v, int depth, nlohmann::json* out) {
  if (depth > kMaxFreeDepth) return false;
  switch (v.type()) {
    case Json::value_t::object:
      *out = nlohmann::json::object();
      for (const auto& [k, child] : v.items()) {
        if (!ToFree(child, depth + 1, &(*out)[k])) return false;
      }
      return true;
    case Json::value_t::array:
      *out = nlohmann::json::array();
      for (const auto& child : v) {
        out->push_back(nullptr);
        if (!ToFree(child, depth + 1, &out->back())) return false;
      }
      return true;
    case Json::value_t::string:
      *out = v.get<std::string>();
      return true;
    case Json::value_t::boolean:
      *out = v.get<bool>();
      return true;
    case Json::value_t::number_integer:
      *out = v.get<int64_t>();
      return true;
    case Json::value_t::number_unsigned:
      *out = v.get<uint64_t>();
      return true;
    case Json::value_t::number_float:
      *out = v.get<double>();
      return true;
    default:
      *out = nullptr;
      return true;
  }
}

Json ToJ(const Requirements& r) {
  Json j = Json::object();
  j["MinContext"] = r.min_context;
  j["ToolCalling"] = r.tool_calling;
  j["MaxSizeMB"] = r.max_size_mb;
  j["MinQualityScore"] = r.min_quality_score;
  return j;
}

Json ToJ(const Candidate& c) {
  Json j = Json::object();
  j["Source"] = c.source;
  j["SizeBytes"] = c.size_bytes;
  j["Weight"] = c.weight;
  j["Context"] = c.context;
  j["SHA256"] = c.sha256;
  return j;
}

Json ToJ(const Model& m) {
  Json j = Json::object();
  j["ID"] = m.id;
  j["Source"] = m.source;
  j["SHA256"] = m.sha256;
  j["Format"] = m.format;
  j["SizeBytes"] = m.size_bytes;
  j["Context"] = m.context;
  j["Temperature"] = m.temperature ? Json(*m.temperature) : Json(nullptr);
  j["Profile"] = m.profile;
  j["Requirements"] = m.requirements ? ToJ(*m.requirements) : Json(nullptr);
  j["Candidates"] = List(m.candidates, [](const Candidate& c) { return ToJ(c); });
  j["SelectionStrategy"] = m.selection_strategy;
  return j;
}

Json ToJ(const Tool& t) {
  Json j = Json::object();
  j["Name"] = t.name;
  j["Description"] = t.description;
  j["Parameters"] = t.parameters ? FromFree(*t.parameters) : Json(nullptr);
  Json exec = Json::object();
  exec["Type"] = t.exec.type;
  exec["Command"] = TextList(t.exec.command);
  j["Exec"] = std::move(exec);
  j["Capabilities"] = TextList(t.capabilities);
  return j;
}

Json ToJ(const MCPServer& s) {
  Json j = Json::object();
  j["Source"] = s.source;
  j["Command"] = TextList(s.command);
  if (s.env.empty()) {
    j["Env"] = nullptr;
  } else {
    Json env = Json::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    j["Env"] = std::move(env);
  }
  Json sandbox = Json::object();
  sandbox["ReadOnly"] = s.sandbox.read_only;
  sandbox["AllowedPaths"] = TextList(s.sandbox.allowed_paths);
  sandbox["BlockedPaths"] = TextList(s.sandbox.blocked_paths);
  sandbox["Network"] = s.sandbox.network;
  j["Sandbox"] = std::move(sandbox);
  j["Tools"] = TextList(s.tools);
  j["Timeout"] = s.timeout;
  return j;
}

// Reading back: a missing key or null leaves the zero value; a value of the
// wrong kind is an error naming the field.
class Reader {
 public:
  Reader(const Json& j, std::string path) : j_(j), path_(std::move(path)) {}

  base::Status Object() const {
    if (!j_.is_object()) return Wrong("", "an object");
    return base::Ok();
  }

  const Json* Find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string Path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

  base::UnexpectedError Wrong(const std::string& key, const char* want) const {
    std::string where = key.empty() ? path_ : Path(key);
    if (where.empty()) where = "manifest";
    return base::Errorf(base::Code::kInvalid, "manifest JSON: {}: expected {}", where, want);
  }

  base::Status Text(const char* key, std::string* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_string()) return Wrong(key, "a string");
    *out = v->get<std::string>();
    return base::Ok();
  }
  base::Status Int(const char* key, int64_t* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (auto i = base::JsonInt64(*v)) {
      *out = *i;
      return base::Ok();
    }
    return Wrong(key, "an integer");
  }
  base::Status Number(const char* key, double* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_number()) return Wrong(key, "a number");
    *out = v->get<double>();
    return base::Ok();
  }
  base::Status OptNumber(const char* key, std::optional<double>* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    double d = 0;
    KELTO_TRY(Number(key, &d));
    *out = d;
    return base::Ok();
  }
  base::Status Flag(const char* key, bool* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_boolean()) return Wrong(key, "true or false");
    *out = v->get<bool>();
    return base::Ok();
  }
  base::Status TextList(const char* key, std::vector<std::string>* out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_array()) return Wrong(key, "a list");
    for (const auto& item : *v) {
      if (!item.is_string()) return Wrong(key, "a list of strings");
      out->push_back(item.get<std::string>());
    }
    return base::Ok();
  }
  template <typename T, typename F>
  base::Status List(const char* key, std::vector<T>* out, F each) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_array()) return Wrong(key, "a list");
    for (size_t i = 0; i < v->size(); ++i) {
      T item{};
      KELTO_TRY(each(Reader((*v)[i], fmt::format("{}[{}]", Path(key), i)), &item));
      out->push_back(std::move(item));
    }
    return base::Ok();
  }
  // A nested record; `present` tells whether it was given (not null).
  template <typename T, typename F>
  base::Status Sub(const char* key, T* out, F each, bool* present = nullptr) const {
    const Json* v = Find(key);
    if (present) *present = v != nullptr;
    if (!v) return base::Ok();
    return each(Reader(*v, Path(key)), out);
  }

 private:
  const Json& j_;
  std::string path_;
};

base::Status Read(const Reader& r, Requirements* out) {
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Int("MinContext", &out->min_context));
  KELTO_TRY(r.Text("ToolCalling", &out->tool_calling));
  KELTO_TRY(r.Int("MaxSizeMB", &out->max_size_mb));
  return r.Int("MinQualityScore", &out->min_quality_score);
}

base::Status Read(const Reader& r, Candidate* out) {
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Text("Source", &out->source));
  KELTO_TRY(r.Int("SizeBytes", &out->size_bytes));
  KELTO_TRY(r.Number("Weight", &out->weight));
  KELTO_TRY(r.Int("Context", &out->context));
  return r.Text("SHA256", &out->sha256);
}

base::Status Read(const Reader& r, Model* out) {
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Text("ID", &out->id));
  KELTO_TRY(r.Text("Source", &out->source));
  KELTO_TRY(r.Text("SHA256", &out->sha256));
  KELTO_TRY(r.Text("Format", &out->format));
  KELTO_TRY(r.Int("SizeBytes", &out->size_bytes));
  KELTO_TRY(r.Int("Context", &out->context));
  KELTO_TRY(r.OptNumber("Temperature", &out->temperature));
  KELTO_TRY(r.Text("Profile", &out->profile));
  bool has_requirements = false;
  Requirements req;
  KELTO_TRY(r.Sub(
      "Requirements", &req, [](const Reader& rr, Requirements* o) { return Read(rr, o); },
      &has_requirements));
  if (has_requirements) out->requirements = req;
  KELTO_TRY(r.List("Candidates", &out->candidates,
                   [](const Reader& rr, Candidate* o) { return Read(rr, o); }));
  return r.Text("SelectionStrategy", &out->selection_strategy);
}

base::Status Read(const Reader& r, Tool* out) {
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Text("Name", &out->name));
  KELTO_TRY(r.Text("Description", &out->description));
  if (const Json* p = r.Find("Parameters")) {
    if (!p->is_object()) return r.Wrong("Parameters", "an object");
    nlohmann::json value;
    if (!ToFree(*p, 0, &value)) return r.Wrong("Parameters", "an object nested at most 256 deep");
    out->parameters = std::move(value);
  }
  KELTO_TRY(r.Sub("Exec", &out->exec, [](const Reader& rr, ToolExec* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.Text("Type", &o->type));
    return rr.TextList("Command", &o->command);
  }));
  return r.TextList("Capabilities", &out->capabilities);
}

base::Status Read(const Reader& r, MCPServer* out) {
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Text("Source", &out->source));
  KELTO_TRY(r.TextList("Command", &out->command));
  if (const Json* env = r.Find("Env")) {
    if (!env->is_object()) return r.Wrong("Env", "an object");
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return r.Wrong("Env", "an object of strings");
      out->env[k] = v.get<std::string>();
    }
  }
  KELTO_TRY(r.Sub("Sandbox", &out->sandbox, [](const Reader& rr, MCPSandbox* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.Flag("ReadOnly", &o->read_only));
    KELTO_TRY(rr.TextList("AllowedPaths", &o->allowed_paths));
    KELTO_TRY(rr.TextList("BlockedPaths", &o->blocked_paths));
    return rr.Flag("Network", &o->network);
  }));
  KELTO_TRY(r.TextList("Tools", &out->tools));
  return r.Text("Timeout", &out->timeout);
}

}  // namespace

base::Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["APIVersion"] = m.api_version;
  j["Name"] = m.name;
  j["Version"] = m.version;
  j["Description"] = m.description;
  j["Author"] = m.author;
  j["License"] = m.license;
  j["Models"] = List(m.models, [](const Model& model) { return ToJ(model); });
  Json entry = Json::object();
  entry["Type"] = m.entrypoint.type;
  entry["Script"] = m.entrypoint.script;
  entry["SystemPrompt"] = m.entrypoint.system_prompt;
  j["Entrypoint"] = std::move(entry);
  j["Tools"] = List(m.tools, [](const Tool& t) { return ToJ(t); });
  if (m.mcp_servers.empty()) {
    j["MCPServers"] = nullptr;
  } else {
    Json servers = Json::object();
    for (const auto& [name, server] : m.mcp_servers) servers[name] = ToJ(server);
    j["MCPServers"] = std::move(servers);
  }
  j["Secrets"] = List(m.secrets, [](const SecretRef& s) {
    Json o = Json::object();
    o["Name"] = s.name;
    o["Required"] = s.required;
    o["Env"] = s.env;
    o["MountPath"] = s.mount_path;
    return o;
  });
  j["Config"] = List(m.config, [](const ConfigRef& c) {
    Json o = Json::object();
    o["Name"] = c.name;
    o["Default"] = c.default_value;
    o["Env"] = c.env;
    return o;
  });
  j["Capabilities"] = TextList(m.capabilities);
  Json hardware = Json::object();
  hardware["Prefer"] = TextList(m.hardware.prefer);
  hardware["MinMemoryGB"] = m.hardware.min_memory_gb;
  j["Hardware"] = std::move(hardware);
  Json installation = Json::object();
  installation["Targets"] = List(m.installation.targets, [](const InstallTarget& t) {
    Json o = Json::object();
    o["OS"] = t.os;
    o["Arch"] = t.arch;
    o["Device"] = t.device;
    return o;
  });
  if (m.installation.runtime) {
    Json rt = Json::object();
    rt["Name"] = m.installation.runtime->name;
    rt["Version"] = m.installation.runtime->version;
    rt["Path"] = m.installation.runtime->path;
    installation["Runtime"] = std::move(rt);
  } else {
    installation["Runtime"] = nullptr;
  }
  j["Installation"] = std::move(installation);
  if (m.documents) {
    Json docs = Json::object();
    docs["Sources"] = TextList(m.documents->sources);
    j["Documents"] = std::move(docs);
  } else {
    j["Documents"] = nullptr;
  }
  return j;
}

base::Result<Manifest> FromJson(const base::Json& j) {
  Manifest m;
  Reader r(j, "");
  KELTO_TRY(r.Object());
  KELTO_TRY(r.Text("APIVersion", &m.api_version));
  KELTO_TRY(r.Text("Name", &m.name));
  KELTO_TRY(r.Text("Version", &m.version));
  KELTO_TRY(r.Text("Description", &m.description));
  KELTO_TRY(r.Text("Author", &m.author));
  KELTO_TRY(r.Text("License", &m.license));
  KELTO_TRY(r.List("Models", &m.models, [](const Reader& rr, Model* o) { return Read(rr, o); }));
  KELTO_TRY(r.Sub("Entrypoint", &m.entrypoint, [](const Reader& rr, Entrypoint* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.Text("Type", &o->type));
    KELTO_TRY(rr.Text("Script", &o->script));
    return rr.Text("SystemPrompt", &o->system_prompt);
  }));
  KELTO_TRY(r.List("Tools", &m.tools, [](const Reader& rr, Tool* o) { return Read(rr, o); }));
  if (const Json* servers = r.Find("MCPServers")) {
    if (!servers->is_object()) return r.Wrong("MCPServers", "an object");
    for (const auto& [name, value] : servers->items()) {
      MCPServer s;
      KELTO_TRY(Read(Reader(value, "MCPServers." + name), &s));
      m.mcp_servers[name] = std::move(s);
    }
  }
  KELTO_TRY(r.List("Secrets", &m.secrets, [](const Reader& rr, SecretRef* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.Text("Name", &o->name));
    KELTO_TRY(rr.Flag("Required", &o->required));
    KELTO_TRY(rr.Text("Env", &o->env));
    return rr.Text("MountPath", &o->mount_path);
  }));
  KELTO_TRY(r.List("Config", &m.config, [](const Reader& rr, ConfigRef* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.Text("Name", &o->name));
    KELTO_TRY(rr.Text("Default", &o->default_value));
    return rr.Text("Env", &o->env);
  }));
  KELTO_TRY(r.TextList("Capabilities", &m.capabilities));
  KELTO_TRY(r.Sub("Hardware", &m.hardware, [](const Reader& rr, Hardware* o) -> base::Status {
    KELTO_TRY(rr.Object());
    KELTO_TRY(rr.TextList("Prefer", &o->prefer));
    return rr.Number("MinMemoryGB", &o->min_memory_gb);
  }));
  KELTO_TRY(
      r.Sub("Installation", &m.installation, [](const Reader& rr, Installation* o) -> base::Status {
        KELTO_TRY(rr.Object());
        KELTO_TRY(
            rr.List("Targets", &o->targets, [](const Reader& t, InstallTarget* ot) -> base::Status {
              KELTO_TRY(t.Object());
              KELTO_TRY(t.Text("OS", &ot->os));
              KELTO_TRY(t.Text("Arch", &ot->arch));
              return t.Text("Device", &ot->device);
            }));
        bool has_runtime = false;
        RuntimeBundle rt;
        KELTO_TRY(rr.Sub(
            "Runtime", &rt,
            [](const Reader& t, RuntimeBundle* ort) -> base::Status {
              KELTO_TRY(t.Object());
              KELTO_TRY(t.Text("Name", &ort->name));
              KELTO_TRY(t.Text("Version", &ort->version));
              return t.Text("Path", &ort->path);
            },
            &has_runtime));
        if (has_runtime) o->runtime = rt;
        return base::Ok();
      }));
  bool has_documents = false;
  Documents docs;
  KELTO_TRY(r.Sub(
      "Documents", &docs,
      [](const Reader& rr, Documents* o) -> base::Status {
        KELTO_TRY(rr.Object());
        return rr.TextList("Sources", &o->sources);
      },
      &has_documents));
  if (has_documents) m.documents = std::move(docs);
  return m;
}

}  // namespace kelto::manifest
