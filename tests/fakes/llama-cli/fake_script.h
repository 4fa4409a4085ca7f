#pragma once

// Reply scripts shared by the llama-cli, llama-server and ollama stand-ins.
//
// KELTO_FAKE_REPLIES holds a JSON document, or the path of a file holding
// one:
//   {"replies": [
//      {"match": "weather",          // substring; absent or "" matches all
//       "in": "last",                // "last" (default): the last message's
//                                    // content; "all": every message's
//                                    // content and the system text joined
//       "model": "c0",               // servers: only when the model file's
//                                    // path holds this text
//       "text": "It is sunny.",      // the reply; one-shot: "{monotonic_ns}"
//                                    // in it becomes the monotonic clock's
//                                    // nanoseconds as the reply starts
//       "tool_calls": [{"id": "call_1", "name": "get_weather",
//                       "arguments": {"city": "Paris"}}],
//       "tokens": 3,                 // generated tokens (default: words)
//       "delay_ms": 0,               // pause before each streamed piece
//       "hold_file": "/path",        // answer only once this file exists
//                                    // (at most two minutes)
//       "exit": 0,                   // one-shot: exit status after replying
//       "lose_log": "/path",         // one-shot: the first "lose_times" (1)
//       "lose_times": 1,             // runs counted in this file end with
//       "lose_tail": -1,             // status 0 but lose the last
//                                    // "lose_tail" entries of their output
//                                    // (reply pieces, end marker, timing
//                                    // lines, in order); -1: all of them
//       "stderr": "text",            // one-shot: extra log lines
//       "error": "text",             // servers: answer with this error
//       "status": 500}               // servers: HTTP status of the error
//   ]}
// The first rule that matches wins; without one the reply is
// "echo: <last message content>".
//
// KELTO_FAKE_LOG names a file that receives one JSON line per invocation
// (one-shot: {"program", "argv", "prompt"}), per server start ({"program",
// "argv", "api_key_env"}) and per server request ({"program", "path",
// "body", "authorized"}).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fake {

using Json = nlohmann::ordered_json;

struct Turn {
  std::string model;  // the model file a server serves; empty for one-shot runs
  std::string system;
  std::vector<std::string> contents;  // every message's content, in order
  std::string Last() const { return contents.empty() ? std::string() : contents.back(); }
  std::string All() const {
    std::string s = system;
    for (const auto& c : contents) {
      if (!s.empty()) s += "\n";
      s += c;
    }
    return s;
  }
};

struct Reply {
  std::string text;
  Json tool_calls = Json::array();  // [{"id", "name", "arguments"}]
  long tokens = -1;
  long delay_ms = 0;
  int exit = 0;
  std::string stderr_text;
  std::string error;
  int status = 500;
  std::string hold_file;
  std::string lose_log;
  long lose_times = 1;
  long lose_tail = -1;
};

// The turn of a chat request body: the first system message before any
// other, then every message's content in order.
inline Turn TurnFromMessages(const Json& body) {
  Turn turn;
  if (!body.contains("messages") || !body["messages"].is_array()) return turn;
  for (const auto& m : body["messages"]) {
    std::string content =
        m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    if (m.value("role", "") == "system" && turn.contents.empty()) {
      turn.system = content;
    } else {
      turn.contents.push_back(content);
    }
  }
  return turn;
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Json LoadScript() {
  std::string s = Env("KELTO_FAKE_REPLIES");
  if (s.empty()) return Json::object();
  if (s.find_first_not_of(" \t\r\n") != std::string::npos &&
      s[s.find_first_not_of(" \t\r\n")] != '{') {
    s = ReadAll(s);
  }
  Json j = Json::parse(s, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

inline long CountWords(const std::string& s) {
  long n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

inline Reply Choose(const Turn& turn) {
  Json script = LoadScript();
  Reply r;
  if (script.contains("replies") && script["replies"].is_array()) {
    for (const auto& rule : script["replies"]) {
      std::string match = rule.value("match", "");
      std::string where = rule.value("in", "last") == "all" ? turn.All() : turn.Last();
      if (!match.empty() && where.find(match) == std::string::npos) continue;
      std::string model = rule.value("model", "");
      if (!model.empty() && turn.model.find(model) == std::string::npos) continue;
      r.text = rule.value("text", "");
      if (rule.contains("tool_calls")) r.tool_calls = rule["tool_calls"];
      r.tokens = rule.value("tokens", -1L);
      r.delay_ms = rule.value("delay_ms", 0L);
      r.exit = rule.value("exit", 0);
      r.stderr_text = rule.value("stderr", "");
      r.error = rule.value("error", "");
      r.status = rule.value("status", 500);
      r.hold_file = rule.value("hold_file", "");
      r.lose_log = rule.value("lose_log", "");
      r.lose_times = rule.value("lose_times", 1L);
      r.lose_tail = rule.value("lose_tail", -1L);
      if (r.tokens < 0) r.tokens = CountWords(r.text) + static_cast<long>(r.tool_calls.size());
      return r;
    }
  }
  r.text = "echo: " + turn.Last();
  r.tokens = CountWords(r.text);
  return r;
}

// Appends one JSON line to KELTO_FAKE_LOG (a single write, so lines from
// concurrent writers do not mix).
inline void Log(const Json& entry) {
  std::string path = Env("KELTO_FAKE_LOG");
  if (path.empty()) return;
  std::string line = entry.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The devices a `--list-devices` run prints, from KELTO_FAKE_LLAMA_DEVICES
// (lines "NAME: description"; empty: none besides the CPU).
inline std::string DeviceListing() {
  std::string out = "Available devices:\n";
  std::string devs = Env("KELTO_FAKE_LLAMA_DEVICES");
  std::stringstream ss(devs);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty()) out += "  " + line + "\n";
  }
  return out;
}

inline std::string VersionText() {
  std::string v = Env("KELTO_FAKE_LLAMA_VERSION");
  if (v.empty()) v = "4589 (1a2b3c4d)";
  return "version: " + v + "\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n";
}

// The value after the flag args[*i], advancing *i past it; without one,
// prints llama.cpp's complaint and ends the program with status 1.
inline std::string FlagValue(const std::vector<std::string>& args, size_t* i) {
  if (*i + 1 >= args.size()) {
    std::string err = "error: expected value for argument: " + args[*i] + "\n";
    std::fputs(err.c_str(), stderr);
    std::exit(1);
  }
  return args[++*i];
}

// Answers a lone --version (on standard error, as llama.cpp does) or
// --list-devices: gives the exit status, or nullopt for other arguments.
inline std::optional<int> AnswerInfoRequest(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--version") {
    std::fputs(VersionText().c_str(), stderr);
    return 0;
  }
  if (args[0] == "--list-devices") {
    std::fputs(DeviceListing().c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace fake
