/*
 * Checks how chat messages and tool definitions convert to and from JSON. The compact stored form
 * drops empty fields, and reading it back gives equal values. Read errors name the field path and,
 * for lists, the index of the failing message.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/message.h"

namespace kelto::chat {
namespace {

using base::Json;

// Parses text known to be valid and dereferences the result unchecked, so a malformed literal here
// breaks the test instead of reporting a parse error.
Json J(std::string_view text) { return *base::ParseJSON(text); }

TEST(MessageJsonTest, StoredFormLeavesOutEmptyFields) {
  Message assistant{.role = "assistant",
                    .content = "",
                    .tool_calls = {{.id = "c1", .name = "get_time", .arguments = "{}"},
                                   {.id = "", .name = "add", .arguments = R"({"a":1})"}}};
  // Empty content and the second call's empty id are absent from the output, while the first call
  // keeps its id; with -1 the text comes out on one line.
  EXPECT_EQ(base::ToJSON(ToJson(assistant), -1),
            R"({"role":"assistant","tool_calls":[{"id":"c1","name":"get_time","arguments":"{}"},)"
            R"({"name":"add","arguments":"{\"a\":1}"}]})");
  Message tool{.role = "tool", .content = "12:00", .tool_call_id = "c1", .name = "get_time"};
  EXPECT_EQ(base::ToJSON(ToJson(tool), -1),
            R"({"role":"tool","content":"12:00","tool_call_id":"c1","name":"get_time"})");

  // Fields left out when writing must read back as empty strings, or the round trip would not
  // compare equal.
  auto back = MessagesFromJson(ToJson(std::vector<Message>{assistant, tool}));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<Message>{assistant, tool}));
}

TEST(MessageJsonTest, ReadErrors) {
  EXPECT_EQ(MessageFromJson(J(R"({"role":3})")).error().message(), "role: expected a string");
  EXPECT_EQ(MessagesFromJson(J(R"([{"role":"user"},{"tool_calls":{}}])")).error().message(),
            "message 1: tool_calls: expected a list");
  // A JSON null reads as an empty message list rather than an error.
  EXPECT_TRUE(MessagesFromJson(Json(nullptr))->empty());
}

TEST(ToolDefJsonTest, Forms) {
  ToolDef bare{.name = "ping"};
  EXPECT_EQ(base::ToJSON(ToJson(bare), -1), R"({"name":"ping"})");
  ToolDef full{.name = "add", .description = "adds", .parameters = J(R"({"type":"object"})")};
  EXPECT_EQ(base::ToJSON(ToJson(full), -1),
            R"({"name":"add","description":"adds","parameters":{"type":"object"}})");
  EXPECT_EQ(*ToolDefFromJson(ToJson(full)), full);
}

TEST(ToolCallTest, Summary) {
  EXPECT_EQ((ToolCall{.name = "get_time", .arguments = "{}"}).Summary(), "get_time({})");
}

}  // namespace
}  // namespace kelto::chat
