#include "engine/backend.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/strings.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"
#include "engine/ollama.h"

namespace kelto::engine {

using base::Json;

std::vector<Message> Request::Conversation() const {
  if (!messages.empty()) return messages;
  std::vector<Message> out;
  if (!system.empty()) out.push_back(Message{.role = "system", .content = system});
  if (!prompt.empty()) out.push_back(Message{.role = "user", .content = prompt});
  return out;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["text"] = r.text;
  if (!r.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : r.tool_calls) calls.push_back(ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  j["backend"] = r.backend;
  j["device"] = r.device;
  j["tokens_out"] = r.tokens_out;
  j["prompt_tokens_per_sec"] = r.prompt_tps;
  j["eval_tokens_per_sec"] = r.eval_tps;
  j["load_ms"] = r.load_ms;
  j["total_ms"] = r.total_ms;
  j["wall_time"] = static_cast<int64_t>(r.wall_time.count());
  return j;
}

Json ToJson(const Capability& c) {
  Json j = Json::object();
  j["backend"] = c.backend;
  j["available"] = c.available;
  j["devices"] = c.devices.empty() ? Json(nullptr) : Json(c.devices);
  j["version"] = c.version;
  j["detail"] = c.detail;
  j["accepts_model_path"] = c.accepts_model_path;
  j["supports_tools"] = c.supports_tools;
  return j;
}

void ShutdownAll(const Backends& backends) {
  for (const auto& b : backends) {
    if (auto* s = dynamic_cast<Shutdowner*>(b.get())) s->Shutdown();
  }
}

Backends All() {
  return {std::make_shared<LlamaCPP>(), std::make_shared<Ollama>(),
          std::make_shared<ONNXRuntime>()};
}

Backends ToolCapable() { return {std::make_shared<LlamaServer>(), std::make_shared<Ollama>()}; }

Backends Conversational() { return {std::make_shared<LlamaServer>(), std::make_shared<Ollama>()}; }

std::vector<Capability> ProbeAll() {
  std::vector<Capability> out;
  LlamaCPP cli;
  out.push_back(cli.Probe());
  LlamaServer server;
  out.push_back(server.Probe());
  Ollama ollama;
  out.push_back(ollama.Probe());
  ONNXRuntime onnx;
  out.push_back(onnx.Probe());
  return out;
}

namespace {

bool ListsClass(const Capability& c, std::string_view cls) {
  for (const auto& d : c.devices) {
    if (d == cls) return true;
  }
  return false;
}

}  // namespace

bool NeedsDeviceListing(const hardware::Report& report) {
  return report.Has("gpu") || !report.Has("cpu");
}

Capability Backend::ProbeToSelect(const hardware::Report&) { return Probe(); }

base::Result<Selection> SelectForModel(const Backends& backends, const hardware::Report& report,
                                       const std::vector<std::string>& preference,
                                       std::string_view model_ref) {
  // Each backend is probed once, in list order, and only when the choice
  // gets to it: the passes below look at the backends in list order, so a
  // backend found earlier spares the later ones their probes (the HTTP
  // client an Ollama probe loads, for one).
  std::vector<std::optional<Capability>> caps(backends.size());
  auto cap = [&](size_t i) -> const Capability& {
    if (!caps[i]) caps[i] = backends[i]->ProbeToSelect(report);
    return *caps[i];
  };
  auto usable = [&](size_t i) { return cap(i).available && cap(i).accepts_model_path; };

  // Preference pass, then each usable backend's own device order.
  for (const auto& cls : preference) {
    if (!report.Has(cls)) continue;
    for (size_t i = 0; i < backends.size(); ++i) {
      if (usable(i) && ListsClass(cap(i), cls)) return Selection{backends[i], cls};
    }
  }
  for (size_t i = 0; i < backends.size(); ++i) {
    if (!usable(i)) continue;
    for (const auto& cls : cap(i).devices) {
      if (report.Has(cls)) return Selection{backends[i], cls};
    }
  }

  // Neither pass answered: every backend has been probed by now.
  std::vector<size_t> usable_list, by_name;
  for (size_t i = 0; i < backends.size(); ++i) {
    if (usable(i)) {
      usable_list.push_back(i);
      continue;
    }
    std::string prefix = backends[i]->Name() + ":";
    if (cap(i).available && model_ref.size() > prefix.size() && model_ref.starts_with(prefix)) {
      by_name.push_back(i);
    }
  }
  if (!by_name.empty()) return Selection{backends[by_name.front()], "auto"};
  if (!usable_list.empty()) {
    std::vector<std::string> lines;
    for (size_t i : usable_list) {
      lines.push_back(fmt::format("{}: {}", backends[i]->Name(), base::Join(cap(i).devices, ", ")));
    }
    return base::Errorf("no backend can drive a device this host has (preference was {}):\n  {}",
                        base::Join(preference, ", "), base::Join(lines, "\n  "));
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < backends.size(); ++i) {
    if (cap(i).available) {
      lines.push_back(fmt::format(
          "{}: addresses models by name, not by path, so it cannot execute this unit's weights",
          backends[i]->Name()));
    } else {
      lines.push_back(fmt::format("{}: {}", backends[i]->Name(), cap(i).detail));
    }
  }
  return base::Errorf("no execution backend available:\n  {}", base::Join(lines, "\n  "));
}

base::Result<Selection> SelectFrom(const Backends& backends, const hardware::Report& report,
                                   const std::vector<std::string>& preference) {
  return SelectForModel(backends, report, preference, "");
}

base::Result<Selection> Select(const hardware::Report& report,
                               const std::vector<std::string>& preference) {
  return SelectFrom(All(), report, preference);
}

Json MessagesWire(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    Json w = Json::object();
    w["role"] = m.role;
    w["content"] = m.content;
    if (!m.tool_calls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.tool_calls) {
        Json call = Json::object();
        if (!c.id.empty()) call["id"] = c.id;
        call["type"] = "function";
        call["function"] = Json{{"name", c.name}, {"arguments", c.arguments}};
        calls.push_back(std::move(call));
      }
      w["tool_calls"] = std::move(calls);
    }
    if (!m.tool_call_id.empty()) w["tool_call_id"] = m.tool_call_id;
    if (!m.name.empty()) w["name"] = m.name;
    out.push_back(std::move(w));
  }
  return out;
}

Json ToolsWire(const std::vector<ToolDef>& tools) {
  if (tools.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& t : tools) {
    Json fn = Json::object();
    fn["name"] = t.name;
    if (!t.description.empty()) fn["description"] = t.description;
    if (t.parameters.is_object() && !t.parameters.empty()) {
      fn["parameters"] = t.parameters;
    } else {
      fn["parameters"] = Json{{"type", "object"}, {"properties", Json::object()}};
    }
    out.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

namespace {

ToolCall ToolCallFromWire(const Json& w) {
  ToolCall c;
  if (!w.is_object()) {
    c.arguments = "{}";
    return c;
  }
  if (auto it = w.find("id"); it != w.end() && it->is_string()) c.id = it->get<std::string>();
  std::string args;
  if (auto fn = w.find("function"); fn != w.end() && fn->is_object()) {
    if (auto n = fn->find("name"); n != fn->end() && n->is_string()) c.name = n->get<std::string>();
    if (auto a = fn->find("arguments"); a != fn->end()) {
      if (a->is_string()) {
        // Servers that send the arguments object as an encoded string.
        args = a->get<std::string>();
      } else if (!a->is_null()) {
        args = a->dump();
      }
    }
  }
  if (args.empty() || args == "null") args = "{}";
  c.arguments = std::move(args);
  return c;
}

}  // namespace

std::vector<ToolCall> ToolCallsFrom(const Json& wire_calls) {
  std::vector<ToolCall> out;
  if (!wire_calls.is_array()) return out;
  for (const auto& w : wire_calls) out.push_back(ToolCallFromWire(w));
  return out;
}

}  // namespace kelto::engine
