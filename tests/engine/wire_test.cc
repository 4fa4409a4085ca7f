/*
 * Checks the helpers that turn requests, messages and tool definitions into the JSON sent to chat
 * servers, read tool calls back from server replies, and record results and capabilities as JSON.
 * Each test compares compact JSON text (ToJSON with -1) against a fixed string, so key order and
 * every default value are part of what is expected.
 */
#include "engine/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "engine/backend.h"
#include "engine/engine_testing.h"

namespace kelto::engine {
namespace {

using base::Json;

using testenv::J;

TEST(RequestTest, Conversation) {
  // Conversation derives the messages: a prompt alone becomes one user message, a system text goes
  // before it, an empty request gives none, and explicit messages replace prompt and system
  // entirely.
  struct Case {
    Request req;
    std::vector<Message> want;
  } cases[] = {
      {Request{.prompt = "hi"}, {{.role = "user", .content = "hi"}}},
      {Request{}, {}},
      {Request{.prompt = "hi", .system = "be brief"},
       {{.role = "system", .content = "be brief"}, {.role = "user", .content = "hi"}}},
      {Request{.prompt = "ignored",
               .system = "ignored",
               .messages = {{.role = "user", .content = "m"}}},
       {{.role = "user", .content = "m"}}},
  };
  // The prompt labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(c.req.Conversation(), c.want) << c.req.prompt;
}

TEST(WireTest, Messages) {
  // An assistant turn holding only a tool call, then the tool's answer to it.
  std::vector<Message> msgs{
      {.role = "assistant", .tool_calls = {{.name = "add", .arguments = R"({"a":1})"}}},
      {.role = "tool", .content = "2", .tool_call_id = "x", .name = "add"},
  };
  // The assistant message gains an empty content and a function-typed call whose arguments stay a
  // JSON string, escaped; the tool message keeps its call ID and name.
  EXPECT_EQ(base::ToJSON(MessagesWire(msgs), -1),
            R"([{"role":"assistant","content":"","tool_calls":[{"type":"function",)"
            R"("function":{"name":"add","arguments":"{\"a\":1}"}}]},)"
            R"({"role":"tool","content":"2","tool_call_id":"x","name":"add"}])");
}

TEST(WireTest, Tools) {
  // No tools give null, not an empty array.
  EXPECT_TRUE(ToolsWire({}).is_null());
  std::vector<ToolDef> tools{
      {.name = "ping"},
      {.name = "add",
       .description = "adds",
       .parameters = J(R"({"type":"object","required":["a"]})")},
  };
  // A tool without parameters gets an object schema with empty properties, an empty description is
  // left out, and given parameters pass through unchanged.
  EXPECT_EQ(base::ToJSON(ToolsWire(tools), -1),
            R"([{"type":"function","function":{"name":"ping","parameters":{"type":"object",)"
            R"("properties":{}}}},{"type":"function","function":{"name":"add","description":)"
            R"("adds","parameters":{"type":"object","required":["a"]}}}])");
}

TEST(WireTest, ToolCallsFromServer) {
  // Arguments may come as a string or as an object: an object is written back as compact text,
  // while null, a missing field, an empty string and the string "null" each become {}.
  struct Case {
    const char* wire;
    const char* want_args;
  } cases[] = {
      {R"({"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}})", R"({"x":1})"},
      {R"({"id":"a","function":{"name":"f","arguments":{"x":1}}})", R"({"x":1})"},
      {R"({"id":"a","function":{"name":"f","arguments":null}})", "{}"},
      {R"({"id":"a","function":{"name":"f"}})", "{}"},
      {R"({"id":"a","function":{"name":"f","arguments":""}})", "{}"},
      {R"({"id":"a","function":{"name":"f","arguments":"null"}})", "{}"},
  };
  for (const auto& c : cases) {
    auto calls = ToolCallsFrom(Json::array({J(c.wire)}));
    ASSERT_EQ(calls.size(), 1u) << c.wire;
    EXPECT_EQ(calls[0].id, "a") << c.wire;
    EXPECT_EQ(calls[0].name, "f") << c.wire;
    EXPECT_EQ(calls[0].arguments, c.want_args) << c.wire;
  }
  // A null tool_calls field yields no calls at all.
  EXPECT_TRUE(ToolCallsFrom(Json(nullptr)).empty());
}

TEST(RecordJsonTest, ResultAndCapability) {
  // Fields left unset show as zero in the JSON.
  Result r{.text = "hi",
           .backend = "llama.cpp",
           .device = "cpu",
           .tokens_out = 3,
           .eval_tps = 80.5,
           .wall_time = std::chrono::milliseconds(1500)};
  // wall_time is written in nanoseconds: 1500 ms becomes 1500000000.
  EXPECT_EQ(base::ToJSON(ToJson(r), -1),
            R"({"text":"hi","backend":"llama.cpp","device":"cpu","tokens_out":3,)"
            R"("prompt_tokens_per_sec":0,"eval_tokens_per_sec":80.5,"load_ms":0,)"
            R"("total_ms":0,"wall_time":1500000000})");
  Capability c{.backend = "ollama", .detail = "no Ollama server at http://127.0.0.1:11434"};
  // An unset device list is written as null, and both flags default to false.
  EXPECT_EQ(base::ToJSON(ToJson(c), -1),
            R"({"backend":"ollama","available":false,"devices":null,"version":"",)"
            R"("detail":"no Ollama server at http://127.0.0.1:11434","accepts_model_path":false,)"
            R"("supports_tools":false})");
}

}  // namespace
}  // namespace kelto::engine
