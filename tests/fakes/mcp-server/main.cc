// A scriptable MCP server speaking JSON-RPC 2.0 over standard input and
// output, for the failures a real server shows only by accident.
//
//   mcp-server [--tools b,a] [--name N] [--version V] [--garbage] [--notify]
//              [--silent] [--stderr-exit TEXT] [--need-env NAME] [--ignore-eof]
//              [--log FILE] [--pid-file FILE]
//
// --tools      the tools listed, in this order (default "echo")
// --garbage    writes lines that are not answers before every answer
// --notify     sends notifications before and between answers
// --silent     reads everything and never answers
// --stderr-exit reads the first request, writes TEXT to standard error and
//              exits 1
// --need-env   without NAME, reads the first request and exits 1 with "NAME
//              is not set" on standard error
// --ignore-eof keeps running after its input ends
// --log        appends every line it reads to FILE
// --pid-file   writes its process id to FILE
//
// What a tool does is decided by its name:
//   echo      answers arguments.message (or the arguments' JSON)
//   image     answers a text "x", an image and a text "y"
//   hang      never answers
//   die       exits with status 3 at once
//   huge      writes one line of 100 MB first
//   clash     first sends a request and a notification carrying the call's
//             own id, then answers "real"
//   stringid  answers with the id as a string
//   noresult  answers with neither result nor error
//   fail      answers with the error -32000 "tool exploded"
//   iserror   answers "bad input" flagged as an error
//   empty     answers with no content
//   env       answers its environment as a JSON object
//   touch     creates the file arguments.path: "wrote", or the failure
//             flagged as an error
//   cat       answers the content of the file arguments.path, or the
//             failure flagged as an error

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

struct Options {
  std::vector<std::string> tools = {"echo"};
  std::string name = "fake-mcp";
  std::string version = "0.1.0";
  bool garbage = false;
  bool notify = false;
  bool silent = false;
  bool ignore_eof = false;
  std::string log;
};

void SendLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Send(const json& j) { SendLine(j.dump()); }

void Garbage() {
  SendLine("not json at all");
  SendLine("");
  SendLine("{");
  SendLine("[1,2,3]");
  SendLine(R"({"jsonrpc":"2.0","id":null,"result":{}})");
  SendLine(R"({"jsonrpc":"2.0","result":{"stray":true}})");
  SendLine("   \r");
}

void Notification() {
  Send(json{{"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params", {{"level", "info"}, {"data", "working"}}}});
}

json Text(const std::string& t) { return json{{"type", "text"}, {"text", t}}; }

void Answer(const json& id, const json& result) {
  Send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}, {"extra", {{"unknown", 1}}}});
}

void CallTool(const json& id, const std::string& tool, const json& args) {
  if (tool == "hang") return;
  if (tool == "die") std::exit(3);
  if (tool == "huge") {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100; ++i)
      if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) std::exit(4);
    SendLine("");
  }
  if (tool == "clash") {
    Send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "sampling/createMessage"},
              {"params", json::object()}});
    Send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "notifications/progress"},
              {"result", {{"content", json::array({Text("fake")})}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Answer(id, {{"content", json::array({Text("real")})}});
    return;
  }
  if (tool == "stringid") {
    Answer(id.dump(), {{"content", json::array({Text("wrong id")})}});
    return;
  }
  if (tool == "noresult") {
    Send(json{{"jsonrpc", "2.0"}, {"id", id}});
    return;
  }
  if (tool == "fail") {
    Send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32000}, {"message", "tool exploded"}}}});
    return;
  }
  json content = json::array();
  bool is_error = false;
  if (tool == "image") {
    content = json::array({Text("x"),
                           {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
                           Text("y")});
  } else if (tool == "iserror") {
    content.push_back(Text("bad input"));
    is_error = true;
  } else if (tool == "env") {
    json env = json::object();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    content.push_back(Text(env.dump()));
  } else if (tool == "touch" || tool == "cat") {
    std::string path = args.value("path", "");
    errno = 0;
    if (tool == "touch") {
      std::ofstream f(path);
      is_error = !f;
      content.push_back(Text(is_error ? path + ": " + std::strerror(errno) : "wrote"));
    } else {
      std::ifstream f(path);
      std::stringstream text;
      text << f.rdbuf();
      is_error = !f;
      content.push_back(Text(is_error ? path + ": " + std::strerror(errno) : text.str()));
    }
  } else if (tool == "empty") {
  } else {
    content.push_back(Text(args.contains("message") && args["message"].is_string()
                               ? args["message"].get<std::string>()
                               : args.dump()));
  }
  json result = {{"content", content}};
  if (is_error) result["isError"] = true;
  Answer(id, result);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tools") {
      o.tools.clear();
      std::stringstream ss(next());
      for (std::string t; std::getline(ss, t, ',');) o.tools.push_back(t);
    } else if (a == "--name") {
      o.name = next();
    } else if (a == "--version") {
      o.version = next();
    } else if (a == "--garbage") {
      o.garbage = true;
    } else if (a == "--notify") {
      o.notify = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--ignore-eof") {
      o.ignore_eof = true;
    } else if (a == "--log") {
      o.log = next();
    } else if (a == "--pid-file") {
      std::ofstream(next()) << getpid() << "\n";
    } else if (a == "--need-env") {
      std::string name = next();
      if (std::getenv(name.c_str()) == nullptr) {
        std::string first;
        std::getline(std::cin, first);
        std::fprintf(stderr, "%s is not set\n", name.c_str());
        return 1;
      }
    } else if (a == "--stderr-exit") {
      // After the first request has arrived, so that its write never
      // meets a closed pipe.
      std::string text = next(), first;
      std::getline(std::cin, first);
      std::fprintf(stderr, "starting up\n%s\n", text.c_str());
      return 1;
    }
  }

  if (o.garbage) Garbage();
  if (o.notify) Notification();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!o.log.empty()) std::ofstream(o.log, std::ios::app) << line << "\n";
    if (o.silent) continue;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (!msg.contains("id")) continue;  // a notification
    json id = msg["id"];
    std::string method = msg.value("method", "");
    if (o.garbage) Garbage();
    if (o.notify) Notification();
    if (method == "initialize") {
      Answer(id, {{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", {{"listChanged", true}}}}},
                  {"serverInfo", {{"name", o.name}, {"version", o.version}, {"title", "Fake"}}}});
    } else if (method == "tools/list") {
      json tools = json::array();
      for (const auto& t : o.tools)
        tools.push_back({{"name", t},
                         {"description", "Tool " + t + "\nSecond line."},
                         {"inputSchema", {{"type", "object"}}},
                         {"annotations", {{"readOnlyHint", true}}}});
      Answer(id, {{"tools", tools}, {"nextCursor", "ignored"}});
    } else if (method == "tools/call") {
      const json& params = msg["params"];
      CallTool(id, params.value("name", ""), params.value("arguments", json::object()));
    } else {
      Send(json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
    if (o.notify) Notification();
  }
  if (o.ignore_eof)
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
