#pragma once

// The conversation records: messages, the tool calls a model asks for and
// the tools offered to it. Model runtimes (engine) speak them; sessions and
// checkpoints store messages in the JSON form written here, without
// depending on any runtime.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_box.h"
#include "base/json_fwd.h"

namespace kelto::chat {

// A tool call the model asked for. JSON: {"id" (left out when empty), "name",
// "arguments"}. `arguments` is JSON text (an object's text, "{}" when none).
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  // "name(arguments)", for logs and transcripts.
  std::string Summary() const;

  template <typename V>
  void Fields(V& v) {
    v("id", id, base::kOmitEmpty);
    v("name", name);
    v("arguments", arguments);
  }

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

  template <typename V>
  void Fields(V& v) {
    v("role", role);
    v("content", content, base::kOmitEmpty);
    v("tool_calls", tool_calls, base::kOmitEmpty);
    v("tool_call_id", tool_call_id, base::kOmitEmpty);
    v("name", name, base::kOmitEmpty);
  }

  bool operator==(const Message&) const = default;
};

// A tool offered to the model. JSON: {"name", "description" (left out when
// empty), "parameters" (the JSON Schema object of the arguments, left out
// when empty)}.
struct ToolDef {
  std::string name;
  std::string description;
  base::OrderedJson parameters = base::OrderedJson::Object();

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("description", description, base::kOmitEmpty);
    v("parameters", parameters, base::kOmitEmpty | base::kObject);
  }

  bool operator==(const ToolDef&) const = default;
};

// The stored JSON forms.
base::Json ToJson(const ToolCall& c);
base::Json ToJson(const Message& m);
base::Json ToJson(const ToolDef& t);
base::Json ToJson(const std::vector<Message>& messages);

// Reads the stored JSON forms. Members of the wrong type fail with
// "<field>: expected a string" and the like; unknown members are ignored.
base::Result<Message> MessageFromJson(const base::Json& j);
base::Result<ToolDef> ToolDefFromJson(const base::Json& j);
// A JSON array of messages (null reads as an empty list).
base::Result<std::vector<Message>> MessagesFromJson(const base::Json& j);

}  // namespace kelto::chat
