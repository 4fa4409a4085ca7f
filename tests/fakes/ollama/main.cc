// Stand-in for Ollama.
//   ollama serve        the daemon on OLLAMA_HOST (default 127.0.0.1:11434;
//                       port 0 picks a free one): GET /api/version,
//                       GET /api/tags, POST /api/generate, /api/chat,
//                       /api/pull. Prints "Listening on <host:port> (version
//                       <v>)" on standard error and, with
//                       KELTO_FAKE_PORT_FILE, writes the port to that file.
//   ollama pull NAME    asks the daemon to pull NAME; prints "success". With
//                       KELTO_FAKE_OLLAMA_REGISTRY (a folder laid out as an
//                       Ollama store) it needs no daemon: the manifest of NAME
//                       and every blob are copied from there into
//                       OLLAMA_MODELS, and the call is logged to KELTO_FAKE_LOG.
//   ollama --version    "ollama version is <v>".
//
// Environment: KELTO_FAKE_REPLIES and KELTO_FAKE_LOG (see fake_script.h);
// KELTO_FAKE_OLLAMA_MODELS: comma-separated model names the daemon has
// (unset: every name); KELTO_FAKE_OLLAMA_VERSION (default "0.5.7");
// KELTO_FAKE_OLLAMA_VERSION_STATUS: HTTP status of /api/version.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_script.h"

namespace {

using fake::Json;

// An empty result from fake::Env, whether the variable is unset or set to nothing, falls back to
// the default version.
std::string Version() {
  std::string v = fake::Env("KELTO_FAKE_OLLAMA_VERSION");
  return v.empty() ? "0.5.7" : v;
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

bool HasModel(const std::string& name) {
  std::string list = fake::Env("KELTO_FAKE_OLLAMA_MODELS");
  // With KELTO_FAKE_OLLAMA_MODELS empty, every model name is accepted.
  if (list.empty()) return true;
  // Names without a tag get ":latest" on both sides, so "llama3" matches an entry "llama3:latest"
  // and the other way round, while "llama3:8b" matches only "llama3:8b".
  std::string want = name.find(':') == std::string::npos ? name + ":latest" : name;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    std::string have = item.find(':') == std::string::npos ? item + ":latest" : item;
    if (have == want) return true;
  }
  return false;
}

// (host, port) from OLLAMA_HOST.
std::pair<std::string, int> ListenAddress() {
  std::string h = fake::Env("OLLAMA_HOST");
  if (h.empty()) return {"127.0.0.1", 11434};
  if (auto p = h.find("://"); p != std::string::npos) h = h.substr(p + 3);
  if (auto p = h.find('/'); p != std::string::npos) h = h.substr(0, p);
  auto colon = h.rfind(':');
  if (colon == std::string::npos) return {h, 11434};
  return {h.substr(0, colon), std::stoi(h.substr(colon + 1))};
}

Json Stats(long prompt_n, long tokens) {
  // The total is the load time plus the eval time, without the prompt time: for 3 prompt words and
  // 5 tokens, prompt_eval_duration is 7,500,000, eval_duration is 50,000,000 and total_duration is
  // 51,000,000.
  return Json{{"total_duration", 1000000LL + tokens * 10000000LL},
              {"load_duration", 1000000LL},
              {"prompt_eval_count", prompt_n},
              {"prompt_eval_duration", prompt_n * 2500000LL},
              {"eval_count", tokens},
              {"eval_duration", tokens * 10000000LL}};
}

// Ollama sends tool-call arguments as objects.
Json WireCalls(const Json& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    // Calls arrive flat as {name, arguments, id} and leave with name and arguments wrapped under
    // "function"; a call without "arguments" gets an empty object.
    Json args = c.contains("arguments") ? c["arguments"] : Json::object();
    if (args.is_string()) {
      Json parsed = Json::parse(args.get<std::string>(), nullptr, false);
      // A string that does not parse as JSON is passed on unchanged as a string.
      if (!parsed.is_discarded()) args = parsed;
    }
    Json call{{"function", Json{{"name", c.value("name", "")}, {"arguments", args}}}};
    // The id is copied only when the scripted call has one.
    if (c.contains("id")) call["id"] = c["id"];
    out.push_back(call);
  }
  return out;
}

int Serve() {
  auto [host, port] = ListenAddress();
  httplib::Server svr;
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain");
  });
  svr.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    int status = 200;
    if (std::string s = fake::Env("KELTO_FAKE_OLLAMA_VERSION_STATUS"); !s.empty()) {
      status = std::stoi(s);
    }
    if (status != 200) {
      SendJson(res, status, Json{{"error", "unavailable"}});
      return;
    }
    SendJson(res, 200, Json{{"version", Version()}});
  });
  svr.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    Json models = Json::array();
    std::stringstream ss(fake::Env("KELTO_FAKE_OLLAMA_MODELS"));
    std::string item;
    while (std::getline(ss, item, ',')) {
      if (!item.empty()) models.push_back(Json{{"name", item}, {"model", item}});
    }
    SendJson(res, 200, Json{{"models", models}});
  });

  // This builds one handler per endpoint, with chat true for /api/chat and false for
  // /api/generate.
  auto handle = [](bool chat) {
    return [chat](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      // Every request is logged before it is checked, with the raw body text when it is not JSON,
      // so a test can see malformed requests too.
      fake::Log(Json{{"program", "ollama"},
                     {"path", req.path},
                     {"body", body.is_discarded() ? Json(req.body) : body}});
      if (body.is_discarded() || !body.is_object()) {
        SendJson(res, 400, Json{{"error", "invalid character in request body"}});
        return;
      }
      std::string model = body.value("model", "");
      if (model.empty()) {
        SendJson(res, 400, Json{{"error", "model is required"}});
        return;
      }
      if (!HasModel(model)) {
        SendJson(res, 404,
                 Json{{"error", "model \"" + model + "\" not found, try pulling it first"}});
        return;
      }
      fake::Turn turn;
      if (chat) {
        turn = fake::TurnFromMessages(body);
      } else {
        // For /api/generate the turn is the system field plus a single content taken from the
        // prompt.
        turn.system = body.value("system", "");
        turn.contents.push_back(body.value("prompt", ""));
      }
      fake::Reply r = fake::Choose(turn);
      if (!r.error.empty()) {
        // A scripted error is answered with the status the reply carries.
        SendJson(res, r.status, Json{{"error", r.error}});
        return;
      }
      if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      // prompt_eval_count is the number of words in the whole turn's text.
      long prompt_n = fake::CountWords(turn.All());
      bool has_tools = body.contains("tools") && body["tools"].is_array();
      Json out{{"model", model}, {"created_at", "2025-01-01T00:00:00.000000Z"}};
      if (chat) {
        Json message{{"role", "assistant"}, {"content", r.text}};
        // Tool calls are sent only when the request offered a "tools" array and the reply scripts
        // at least one call.
        if (has_tools && !r.tool_calls.empty()) message["tool_calls"] = WireCalls(r.tool_calls);
        out["message"] = message;
      } else {
        out["response"] = r.text;
      }
      out["done"] = true;
      out["done_reason"] = "stop";
      Json stats = Stats(prompt_n, r.tokens);
      for (auto& [k, v] : stats.items()) out[k] = v;
      // When "stream" is absent the answer streams.
      if (body.value("stream", true)) {
        // Newline-delimited JSON: the text piece, then the closing record.
        Json first = out;
        // The first record carries the text (and any tool calls) with done false and no statistics
        // or done_reason.
        first["done"] = false;
        first.erase("done_reason");
        for (const char* k : {"total_duration", "load_duration", "prompt_eval_count",
                              "prompt_eval_duration", "eval_count", "eval_duration"}) {
          first.erase(k);
        }
        // The closing record keeps done, done_reason and the statistics, but its text is empty and
        // its tool_calls are removed.
        Json last = out;
        if (chat) {
          last["message"]["content"] = "";
          last["message"].erase("tool_calls");
        } else {
          last["response"] = "";
        }
        res.status = 200;
        // Both records go out in one body, so "streaming" here means two lines, not a delayed
        // transfer.
        res.set_content(first.dump() + "\n" + last.dump() + "\n", "application/x-ndjson");
        return;
      }
      SendJson(res, 200, out);
    };
  };
  svr.Post("/api/generate", handle(false));
  svr.Post("/api/chat", handle(true));
  svr.Post("/api/pull", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    fake::Log(Json{{"program", "ollama"}, {"path", req.path}, {"body", body}});
    // "model" is preferred and "name" is used when it is missing; a body that is not an object
    // gives an empty name and a 500 answer.
    std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
    if (name.empty() || !HasModel(name)) {
      SendJson(res, 500, Json{{"error", "pull model manifest: file does not exist"}});
      return;
    }
    // The answer is always these two lines, whatever "stream" asks, with the default 200 status.
    res.set_content("{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n",
                    "application/x-ndjson");
  });

  if (port == 0) {
    // For port 0, bind_to_any_port returns the port it chose; a failed fixed bind is marked -1 so
    // the single check below covers both cases.
    port = svr.bind_to_any_port(host);
  } else if (!svr.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    // The message has the wording of a real listen failure.
    std::fprintf(stderr, "Error: listen tcp %s: bind: address already in use\n", host.c_str());
    return 1;
  }
  if (std::string f = fake::Env("KELTO_FAKE_PORT_FILE"); !f.empty()) {
    // Writing to a .tmp file and then renaming it means a test polling the port file never reads a
    // half-written port.
    std::string tmp = f + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), f.c_str());
  }
  // This line is printed only after the bind, so the port already accepts connections when a
  // watcher reads it.
  std::fprintf(stderr, "Listening on %s:%d (version %s)\n", host.c_str(), port, Version().c_str());
  std::fflush(stderr);
  svr.listen_after_bind();
  return 0;
}

// Copies NAME's manifest and the blobs of the registry folder into
// OLLAMA_MODELS, as a finished pull leaves them.
int PullFromFolder(const std::string& registry, const std::string& name) {
  namespace fs = std::filesystem;
  // The pull is logged as the arguments it was given, like a command line, rather than as an HTTP
  // request.
  fake::Log(Json{{"program", "ollama"}, {"args", Json::array({"pull", name})}});
  std::string model = name;
  std::string tag = "latest";
  // "qwen:7b" splits into model "qwen" and tag "7b"; a name without a colon keeps the tag
  // "latest".
  if (size_t colon = model.find(':'); colon != std::string::npos) {
    tag = model.substr(colon + 1);
    model = model.substr(0, colon);
  }
  // A name with no namespace goes under "library/", so "qwen:7b" is looked up at
  // manifests/registry.ollama.ai/library/qwen/7b.
  if (model.find('/') == std::string::npos) model = "library/" + model;
  fs::path rel = fs::path("manifests") / "registry.ollama.ai" / model / tag;
  std::error_code ec;
  // A missing manifest fails before anything is copied into OLLAMA_MODELS.
  if (!fs::exists(fs::path(registry) / rel, ec)) {
    std::fprintf(stderr, "Error: pull model manifest: file does not exist\n");
    return 1;
  }
  fs::path dest = fake::Env("OLLAMA_MODELS");
  fs::create_directories((dest / rel).parent_path(), ec);
  // Every blob in the registry folder is copied, not only the ones this manifest names.
  fs::copy(fs::path(registry) / "blobs", dest / "blobs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  fs::copy_file(fs::path(registry) / rel, dest / rel, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "Error: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("pulling manifest\nsuccess\n");
  return 0;
}

int Pull(const std::string& name) {
  // A registry folder takes precedence: the daemon is never contacted then.
  if (std::string registry = fake::Env("KELTO_FAKE_OLLAMA_REGISTRY"); !registry.empty()) {
    return PullFromFolder(registry, name);
  }
  auto [host, port] = ListenAddress();
  httplib::Client cli(host, port);
  auto res =
      cli.Post("/api/pull", Json{{"model", name}, {"stream", false}}.dump(), "application/json");
  if (!res) {
    std::fprintf(stderr, "Error: could not connect to ollama app, is it running?\n");
    return 1;
  }
  Json last;
  std::stringstream ss(res->body);
  std::string line;
  while (std::getline(ss, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) last = j;
  }
  // The HTTP status is not checked: a failure shows up as an "error" key in the last record, as
  // the fake daemon's 500 answer to /api/pull has.
  if (last.is_object() && last.contains("error")) {
    std::fprintf(stderr, "Error: %s\n", last["error"].get<std::string>().c_str());
    return 1;
  }
  std::printf("pulling manifest\nsuccess\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Commands must have exact argument counts: "pull" with extra words, or "serve" with any, falls
  // through to the unknown-command error.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    std::printf("ollama version is %s\n", Version().c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == "serve") return Serve();
  if (args.size() == 2 && args[0] == "pull") return Pull(args[1]);
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"ollama\"\n",
               args.empty() ? "" : args[0].c_str());
  return 1;
}
