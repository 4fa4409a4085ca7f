#pragma once

// The chat wire forms spoken with the model servers (llama-server's and
// Ollama's chat endpoints).

#include <vector>

#include "base/json_fwd.h"
#include "engine/backend.h"

namespace kelto::engine {

// Messages: "role", "content" (always), "tool_calls", "tool_call_id", "name".
base::Json MessagesWire(const std::vector<Message>& messages);
// Tools: {"type":"function","function":{name, description, parameters}};
// an empty list gives null (callers then leave "tools" out).
base::Json ToolsWire(const std::vector<ToolDef>& tools);
// Tool calls as a server sends them ({"id", "function":{"name","arguments"}});
// arguments given as an encoded string are decoded, missing or null give "{}".
std::vector<ToolCall> ToolCallsFrom(const base::Json& wire_calls);

}  // namespace kelto::engine
