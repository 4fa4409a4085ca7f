/*
 * Converts the conversation records between their structs and the stored JSON form, in both
 * directions. The ToJson overloads write only non-empty members, except that roles and names are
 * always written, and they nest tool calls inside messages. The FromJson functions first require
 * an object, then read each member in turn. They stop at the first failure and add context such as
 * "tool_calls" or "message 3" to the error.
 */
#include "engine/message.h"

#include <fmt/format.h>

namespace kelto::engine {

namespace {

using base::Json;

// Every reader runs this check first, so a non-object fails with the record kind named, e.g.
// "message: expected an object", before any member is read.
base::Status RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) return base::Errorf(base::Code::kInvalid, "{}: expected an object", what);
  return base::Ok();
}

}  // namespace

// For a call named search with arguments {"q":"x"}, this gives search({"q":"x"}); the arguments
// text is inserted unparsed.
std::string ToolCall::Summary() const { return fmt::format("{}({})", name, arguments); }

Json ToJson(const ToolCall& c) {
  Json j = Json::object();
  if (!c.id.empty()) j["id"] = c.id;
  j["name"] = c.name;
  j["arguments"] = c.arguments;
  return j;
}

Json ToJson(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  if (!m.content.empty()) j["content"] = m.content;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

Json ToJson(const ToolDef& t) {
  Json j = Json::object();
  j["name"] = t.name;
  if (!t.description.empty()) j["description"] = t.description;
  // A null or empty-object schema is left out, so a tool that takes no arguments writes only its
  // name and description.
  if (t.parameters.is_object() && !t.parameters.empty()) j["parameters"] = t.parameters;
  return j;
}

Json ToJson(const std::vector<Message>& messages) {
  Json j = Json::array();
  for (const auto& m : messages) j.push_back(ToJson(m));
  return j;
}

base::Result<ToolCall> ToolCallFromJson(const Json& j) {
  KELTO_TRY(RequireObject(j, "tool call"));
  ToolCall c;
  KELTO_TRY(base::ReadJsonString(j, "id", &c.id));
  KELTO_TRY(base::ReadJsonString(j, "name", &c.name));
  KELTO_TRY(base::ReadJsonString(j, "arguments", &c.arguments));
  return c;
}

base::Result<Message> MessageFromJson(const Json& j) {
  KELTO_TRY(RequireObject(j, "message"));
  Message m;
  KELTO_TRY(base::ReadJsonString(j, "role", &m.role));
  KELTO_TRY(base::ReadJsonString(j, "content", &m.content));
  // A missing or null list leaves tool_calls empty, and any other non-array fails. Each element's
  // error is wrapped with "tool_calls" but without the element's index.
  if (auto it = j.find("tool_calls"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("tool_calls: expected a list", base::Code::kInvalid);
    for (const auto& e : *it) {
      auto c = ToolCallFromJson(e);
      if (!c) return base::Wrap(c.error(), "tool_calls");
      m.tool_calls.push_back(std::move(*c));
    }
  }
  KELTO_TRY(base::ReadJsonString(j, "tool_call_id", &m.tool_call_id));
  KELTO_TRY(base::ReadJsonString(j, "name", &m.name));
  return m;
}

base::Result<ToolDef> ToolDefFromJson(const Json& j) {
  KELTO_TRY(RequireObject(j, "tool"));
  ToolDef t;
  KELTO_TRY(base::ReadJsonString(j, "name", &t.name));
  KELTO_TRY(base::ReadJsonString(j, "description", &t.description));
  if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Fail("parameters: expected an object", base::Code::kInvalid);
    }
    t.parameters = *it;
  }
  return t;
}

base::Result<std::vector<Message>> MessagesFromJson(const Json& j) {
  std::vector<Message> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail("messages: expected a list", base::Code::kInvalid);
  for (size_t i = 0; i < j.size(); ++i) {
    auto m = MessageFromJson(j[i]);
    // The index counts from zero, so a failure in the third element reads as "message 2: ...".
    if (!m) return base::Wrap(m.error(), fmt::format("message {}", i));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kelto::engine
