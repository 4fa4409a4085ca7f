#pragma once

// The conversation records every model runtime shares: messages, the tool
// calls a model asks for and the tools offered to it. Sessions and checkpoints
// store messages in the JSON form written here.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelto::engine {

// A tool call the model asked for. JSON: {"id" (left out when empty), "name",
// "arguments"}. `arguments` is JSON text (an object's text, "{}" when none).
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  // "name(arguments)", for logs and transcripts.
  std::string Summary() const;

  bool operator==(const ToolCall&) const = default;
};

// One message of a conversation. JSON: {"role", "content", "tool_calls",
// "tool_call_id", "name"}, each but "role" left out when empty.
struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;  // assistant messages
  std::string tool_call_id;          // tool messages: the call answered
  std::string name;                  // tool messages: the tool's name

  bool operator==(const Message&) const = default;
};

// A tool offered to the model. JSON: {"name", "description" (left out when
// empty), "parameters" (the JSON Schema object of the arguments, left out
// when empty)}.
struct ToolDef {
  std::string name;
  std::string description;
  base::Json parameters = base::Json::object();

  bool operator==(const ToolDef&) const = default;
};

// The stored JSON forms.
base::Json ToJson(const ToolCall& c);
base::Json ToJson(const Message& m);
base::Json ToJson(const ToolDef& t);
base::Json ToJson(const std::vector<Message>& messages);

// Reads the stored JSON forms. Members of the wrong type fail with
// "<field>: expected a string" and the like; unknown members are ignored.
base::Result<ToolCall> ToolCallFromJson(const base::Json& j);
base::Result<Message> MessageFromJson(const base::Json& j);
base::Result<ToolDef> ToolDefFromJson(const base::Json& j);
// A JSON array of messages (null reads as an empty list).
base::Result<std::vector<Message>> MessagesFromJson(const base::Json& j);

}  // namespace kelto::engine
