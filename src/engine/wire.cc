/*
 * Translates between the engine's conversation records and the chat JSON the model servers expect.
 * MessagesWire and ToolsWire wrap each tool call and each tool in
 * {"type":"function","function":{...}}. ToolCallsFrom reads calls back from a reply, accepting
 * arguments either as an encoded string or as a JSON value, and always yields arguments as text.
 */
#include "base/json.h"
#include "engine/wire.h"

namespace kelto::engine {

using base::Json;

Json MessagesWire(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    Json w = Json::object();
    w["role"] = m.role;
    // Content is written even when empty, unlike the stored form, so a message holding only tool
    // calls still sends "content":"".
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
    if (t.parameters->is_object() && !t.parameters->empty()) {
      fn["parameters"] = *t.parameters;
    } else {
      // A tool without a schema gets an empty object schema, so every tool sent carries a
      // parameters member.
      fn["parameters"] = Json{{"type", "object"}, {"properties", Json::object()}};
    }
    out.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

namespace {

ToolCall ToolCallFromWire(const Json& w) {
  ToolCall c;
  // A non-object entry still yields a call, nameless with "{}" arguments, so the output keeps one
  // call per wire entry.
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
        // Non-string values are serialised, so the object {"q":1} becomes the text {"q":1}.
        // Together with the check below, a missing, null or empty value or the text "null" ends up
        // as "{}".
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
