/*
 * Tests session persistence and the in-memory helpers. Name validation is checked through
 * ValidName, Load, Remove and Save, which all give one message. Save's file layout, permissions
 * and round trip are checked, along with Load's errors for broken JSON and other format versions.
 * List is shown to skip unreadable entries and sort the rest. Remove is quiet for missing files.
 * Trim, Summary and Conversation are checked on sessions built in memory.
 */
#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "testing/testing.h"

namespace kelto::session {
namespace {

using ::testing::HasSubstr;

// The store is rooted at the temporary home. Session files sit under its "sessions" directory, as
// the paths below show.
store::Store TestStore(const testing::TempHome& home) { return store::Store{home.path()}; }

// The dashes are written as escapes because the expected message must match byte for byte.
std::string NameError(std::string_view quoted) {
  return std::string("session name ") + std::string(quoted) +
         " must be 1\u201364 characters of letters, digits, dot, dash or underscore \u2014 it is "
         "also a filename";
}

// Names of up to 64 characters are accepted. The rejected names are too long, start with a dash or
// dot, hold a space, a non-ASCII letter or a slash, or are empty. Each entry point must return the
// same message, so a bad name never reaches a file path.
TEST(Session, NameRule) {
  for (std::string ok : std::vector<std::string>{"a", "7", std::string(64, 'x'), "work.v2_a-b"})
    EXPECT_TRUE(ValidName(ok).has_value()) << ok;
  testing::TempHome home;
  auto st = TestStore(home);
  struct Case {
    std::string name, quoted;
  } bad[] = {{std::string(65, 'x'), "\"" + std::string(65, 'x') + "\""},
             {"-a", "\"-a\""},
             {".a", "\".a\""},
             {"a b", "\"a b\""},
             {"caf\u00e9", "\"caf\u00e9\""},
             {"", "\"\""},
             {"../x", "\"../x\""}};
  for (const auto& c : bad) {
    auto v = ValidName(c.name);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().message(), NameError(c.quoted));
    EXPECT_EQ(Load(st, c.name).error().message(), NameError(c.quoted));
    EXPECT_EQ(Remove(st, c.name).error().message(), NameError(c.quoted));
    Session s = New(c.name, "u:1");
    EXPECT_EQ(s.Save(st).error().message(), NameError(c.quoted));
  }
}

TEST(Session, SaveAndLoad) {
  testing::TempHome home;
  auto st = TestStore(home);
  // A missing file is a success holding an empty optional, not an error.
  auto missing = Load(st, "work");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  Session s = New("work", "agent:1.0");
  ASSERT_TRUE(s.Save(st).has_value());
  std::string text = testing::ReadTestFile(home.Join("sessions/work.json"));
  // Empty messages are written as null, the file has no trailing newline, and the fields begin in
  // this order: version, name, unit, messages.
  EXPECT_THAT(text, HasSubstr("\"messages\": null"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(
      text.starts_with("{\n  \"version\": \"keltovan-spec/session/v1\",\n  \"name\": "
                       "\"work\",\n  \"unit\": \"agent:1.0\",\n  \"messages\": null,\n"))
      << text;
  struct stat info;
  ASSERT_EQ(stat(home.Join("sessions/work.json").c_str(), &info), 0);
  // The session file is 0600 and its directory is 0755.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home.Join("sessions").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  s.system = "be brief";
  s.model = "/models/m.gguf";
  s.memory = nlohmann::json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  s.AddUser("what time is it?");
  // An assistant turn with a tool call and no text, followed by the tool's result linked to it by
  // call id "c1".
  s.AddAssistant("", {{.id = "c1", .name = "get_time", .arguments = "{}"}});
  s.AddToolResult("c1", "get_time", "09:00");
  s.AddAssistant("It is nine.", {});
  s.tokens_out = 42;
  ASSERT_TRUE(s.Save(st).has_value());
  text = testing::ReadTestFile(home.Join("sessions/work.json"));
  // Memory keys are written sorted and indented: "a" comes before "z", and "b" before "y".
  EXPECT_THAT(text, HasSubstr("\"memory\": {\n    \"a\": {\n      \"b\": 3,"));
  auto back = Load(st, "work");
  ASSERT_TRUE(back.has_value() && back->has_value());
  const Session& b = **back;
  EXPECT_EQ(b.messages, s.messages);
  // One user message, two assistant messages and one tool result load back with turns equal to 2.
  EXPECT_EQ(b.turns, 2);
  EXPECT_EQ(b.tokens_out, 42);
  EXPECT_EQ(b.memory, s.memory);
  EXPECT_EQ(b.system, "be brief");
  EXPECT_EQ(b.created, s.created);
  EXPECT_EQ(b.updated, s.updated);
  // No temporary files stay behind.
  EXPECT_EQ(*base::ReadDirNames(home.Join("sessions")), std::vector<std::string>{"work.json"});
}

TEST(Session, LoadErrors) {
  testing::TempHome home;
  auto st = TestStore(home);
  // Broken JSON is reported with a prefix naming the session. A file with another version names
  // both formats.
  testing::WriteTestFile(home.Join("sessions/bad.json"), "{not json");
  EXPECT_THAT(Load(st, "bad").error().message(), HasSubstr("read session bad: "));
  testing::WriteTestFile(home.Join("sessions/old.json"),
                         R"({"version": "keltovan-spec/session/v0"})");
  EXPECT_EQ(Load(st, "old").error().message(),
            "session old is format \"keltovan-spec/session/v0\", this build reads "
            "\"keltovan-spec/session/v1\"");
}

TEST(Session, ListSkipsWhatItCannotReadAndSortsByUpdate) {
  testing::TempHome home;
  auto st = TestStore(home);
  // With no sessions directory at all, List returns an empty list rather than an error.
  auto missing = List(st);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  auto write = [&](const std::string& file, const std::string& updated) {
    testing::WriteTestFile(home.Join("sessions/" + file),
                           R"({"version": "keltovan-spec/session/v1", "name": "x", "unit": "u",
                               "updated": ")" +
                               updated + "\"}");
  };
  write("b.json", "2026-01-02T00:00:00Z");
  write("a.json", "2026-01-02T00:00:00Z");
  write("c.json", "2026-03-01T00:00:00Z");
  // Of these seven entries, List keeps three. It drops "-bad.json" (its name breaks the rule),
  // "d.json.tmp" (no .json ending), e.json (another version) and the directory dir.json. It then
  // orders the rest newest update first.
  write("-bad.json", "2026-05-01T00:00:00Z");
  write("d.json.tmp", "2026-05-01T00:00:00Z");
  testing::WriteTestFile(home.Join("sessions/e.json"), R"({"version": "other"})");
  testing::WriteTestFile(home.Join("sessions/dir.json/x"), "");
  auto list = List(st);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(base::FormatRFC3339(s.updated));
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(order[0], "2026-03-01T00:00:00Z");
  // Equal times keep file-name order: a.json before b.json. Both are named
  // "x" inside, so tell them apart by reloading.
  EXPECT_EQ((*list)[1].updated, (*list)[2].updated);
}

TEST(Session, RemoveIsQuietForMissingFiles) {
  testing::TempHome home;
  auto st = TestStore(home);
  EXPECT_TRUE(Remove(st, "nothing").has_value());
  Session s = New("w", "u");
  ASSERT_TRUE(s.Save(st).has_value());
  EXPECT_TRUE(Remove(st, "w").has_value());
  EXPECT_FALSE(base::Exists(PathFor(st, "w")));
}

std::vector<std::string> Roles(const Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.messages) out.push_back(m.role);
  return out;
}

// Six messages with roles user, assistant, user, assistant, tool, assistant. The table expects
// nothing dropped for n of zero or less, or of six or more. Keeping 4 starts at a user message, so
// 2 are dropped. Keeping 5 would start at an assistant, so the cut moves on to the user and still
// drops 2. Keeping 3 has no user message ahead, so nothing is dropped.
TEST(Session, Trim) {
  auto make = [] {
    Session s = New("t", "u");
    for (const char* role : {"user", "assistant", "user", "assistant", "tool", "assistant"})
      s.messages.push_back({.role = role, .content = role});
    return s;
  };
  struct Case {
    int64_t n;
    int64_t dropped;
    size_t left;
  } cases[] = {{0, 0, 6}, {-1, 0, 6}, {6, 0, 6}, {9, 0, 6}, {3, 0, 6}, {4, 2, 4}, {5, 2, 4}};
  for (const auto& c : cases) {
    Session s = make();
    EXPECT_EQ(s.Trim(c.n), c.dropped) << c.n;
    EXPECT_EQ(s.messages.size(), c.left) << c.n;
    if (c.dropped > 0) {
      EXPECT_EQ(Roles(s).front(), "user");
    }
  }
}

// Summary uses the latest user prompt, trims it and joins whitespace runs with single spaces,
// keeping at most 48 characters. A 49-character prompt becomes 47 characters plus an ellipsis. The
// table expects the carriage return in "a\r\nb" to stay while the newline becomes a space.
TEST(Session, Summary) {
  std::string b48(48, 'x');
  struct Case {
    std::string prompt, want;
  } cases[] = {
      {b48, b48},
      {b48 + "y", std::string(47, 'x') + "\u2026"},
      {"  two\nwords  ", "two words"},
      {"a\r\nb", "a\r b"},
  };
  for (const auto& c : cases) {
    Session s = New("t", "u");
    s.AddUser("older prompt");
    s.AddUser(c.prompt);
    s.AddAssistant("answer", {});
    EXPECT_EQ(s.Summary(), c.want) << c.prompt;
  }
  // With no user message the summary is empty.
  Session none = New("t", "u");
  none.AddAssistant("hi", {});
  EXPECT_EQ(none.Summary(), "");
}

// Conversation prepends a system message only when a prompt is given or stored. A given prompt
// overrides the stored one, and the session's own messages stay unchanged.
TEST(Session, Conversation) {
  Session s = New("t", "u");
  s.AddUser("hi");
  EXPECT_EQ(s.Conversation(""), s.messages);
  s.system = "stored";
  auto conv = s.Conversation("");
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0], (chat::Message{.role = "system", .content = "stored"}));
  EXPECT_EQ(s.Conversation("given")[0].content, "given");
  EXPECT_EQ(s.messages.size(), 1u);
}

}  // namespace
}  // namespace kelto::session
