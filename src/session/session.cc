/*
 * Keeps each conversation as one JSON file under the store's sessions folder, named by a session
 * name that must pass ValidName before any path is built from it. Load, Remove and Save check the
 * name first, and List goes through Load for each file, so a path never leaves that folder.
 * Conversation and the Add methods build the message list sent to a backend, and Trim and Summary
 * read it back. Save stamps the format tag and update time, which Load checks and List sorts by.
 */
#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::session {

namespace {

using base::Json;

// The first character must be a letter or digit, so a name can never start with a dot: ".." and
// hidden files such as ".x" are refused. Later characters may also be '.', '_' or '-'.
bool NameChar(char c, bool first) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

}  // namespace

Session New(std::string name, std::string unit) {
  Session s;
  s.version = kFormat;
  s.name = std::move(name);
  s.unit = std::move(unit);
  s.created = base::Time::Now().UTC();
  s.updated = s.created;
  return s;
}

std::string Dir(const store::Store& store) { return store.SessionsDir(); }

std::string PathFor(const store::Store& store, std::string_view name) {
  return Dir(store) + "/" + std::string(name) + ".json";
}

base::Status ValidName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  // The loop stops at the first bad character because `ok` turns false.
  for (size_t i = 0; ok && i < name.size(); ++i) ok = NameChar(name[i], i == 0);
  if (ok) return {};
  return base::Errorf(base::Code::kInvalid,
                      "session name {} must be 1\u201364 characters of letters, digits, dot, "
                      "dash or underscore \u2014 it is also a filename",
                      base::Quote(name));
}

Json ToJson(const Session& s) { return base::EncodeJson(s); }

base::Result<Session> FromJson(const Json& j) {
  Session s;
  KELTO_TRY(base::DecodeJson(j, &s));
  return s;
}

base::Result<std::optional<Session>> Load(const store::Store& store, std::string_view name) {
  KELTO_TRY(ValidName(name));
  auto data = base::ReadRegularFile(PathFor(store, name), kMaxFileBytes);
  if (!data) {
    // A missing file is the normal "no such session" case and yields an empty optional. Any other
    // read failure, such as a non-regular file or one over kMaxFileBytes, is returned as an error.
    if (data.error().Is(base::Code::kNotFound)) return std::optional<Session>();
    return base::Unexpected(data.error());
  }
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return base::Wrap(parsed.error(), fmt::format("read session {}", name));
  auto s = FromJson(*parsed);
  if (!s) return base::Wrap(s.error(), fmt::format("read session {}", name));
  // The tag is checked only after decoding, so a file with a foreign tag still has to be
  // well-formed JSON. Otherwise it fails earlier with the "read session" error.
  if (s->version != kFormat)
    return base::Errorf(base::Code::kInvalid, "session {} is format {}, this build reads {}", name,
                        base::Quote(s->version), base::Quote(kFormat));
  return std::optional<Session>(std::move(*s));
}

base::Status Session::Save(const store::Store& store) {
  KELTO_TRY(ValidName(name));
  KELTO_TRY(base::MakeDirs(Dir(store), 0755));
  // Both fields are stamped just before writing, so the saved file always carries this build's tag
  // and the save time. `created` is left as it was.
  version = kFormat;
  updated = base::Time::Now().UTC();
  return base::WriteFileAtomic(PathFor(store, name), base::ToJSON(ToJson(*this), 2), 0600);
}

base::Status Remove(const store::Store& store, std::string_view name) {
  KELTO_TRY(ValidName(name));
  std::string path = PathFor(store, name);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return base::Unexpected(base::SysError("remove", path, errno));
  return {};
}

base::Result<std::vector<Session>> List(const store::Store& store) {
  KELTO_TRY_ASSIGN(auto names, base::ReadDirNamesIfAny(Dir(store)));
  std::vector<Session> out;
  for (const auto& file : names) {
    // Dropping the 5 characters of ".json" gives the session name. A file whose stem fails
    // ValidName (for example "a b.json") or fails to load is skipped, as is one that vanished
    // since the listing.
    if (!file.ends_with(".json")) continue;
    auto s = Load(store, std::string_view(file).substr(0, file.size() - 5));
    if (s && *s) out.push_back(std::move(**s));
  }
  // Sorts newest first. stable_sort keeps ties in the order ReadDirNamesIfAny gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.updated > b.updated; });
  return out;
}

std::vector<chat::Message> Session::Conversation(std::string_view sys) const {
  // A non-empty `sys` overrides the stored system prompt. When both are empty, no system message
  // is sent.
  std::string text(sys.empty() ? std::string_view(system) : sys);
  std::vector<chat::Message> out;
  if (!text.empty()) out.push_back({.role = "system", .content = text});
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

void Session::AddUser(std::string text) {
  messages.push_back({.role = "user", .content = std::move(text)});
}

void Session::AddAssistant(std::string text, std::vector<chat::ToolCall> calls) {
  messages.push_back(
      {.role = "assistant", .content = std::move(text), .tool_calls = std::move(calls)});
  ++turns;
}

void Session::AddToolResult(std::string id, std::string tool, std::string content) {
  messages.push_back(
      {.role = "tool", .content = std::move(content), .tool_call_id = std::move(id), .name = tool});
}

// Looks for the first user message among the last `n`. For example, with 10 messages and n = 4,
// indices 6 to 9 are scanned. If index 7 is the first user message, messages 0 to 6 are erased, 3
// are kept and 7 is returned. With no user message in that window nothing is dropped, so the kept
// history never starts mid-reply.
int64_t Session::Trim(int64_t n) {
  int64_t count = static_cast<int64_t>(messages.size());
  if (n <= 0 || count <= n) return 0;
  for (int64_t i = count - n; i < count; ++i) {
    if (messages[static_cast<size_t>(i)].role == "user") {
      messages.erase(messages.begin(), messages.begin() + i);
      return i;
    }
  }
  return 0;
}

std::string OneLine(std::string_view text, size_t limit) {
  std::string s(base::TrimSpace(base::ReplaceAll(text, "\n", " ")));
  if (s.size() <= limit) return s;
  // Counts bytes, and "…" adds 3 more. With limit 48, a 60-byte text becomes its first 47 bytes
  // plus "…".
  return s.substr(0, limit - 1) + "\u2026";
}

std::string Session::Summary() const {
  // Walks backwards so the newest user message wins.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") return OneLine(it->content, 48);
  return "";
}

}  // namespace kelto::session
