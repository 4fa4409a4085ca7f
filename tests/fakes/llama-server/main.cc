// Stand-in for llama.cpp's llama-server: loads "the model" (the file must
// exist) for KELTO_FAKE_LOAD_MS milliseconds (default 300) while /health
// answers 503, then serves /health, /completion and /v1/chat/completions
// (tool calls only with --jinja; streaming as server-sent events). With an
// API key (--api-key or LLAMA_API_KEY) every endpoint but /health needs
// "Authorization: Bearer <key>". As the real server: a prompt of more words
// (its tokens here) than the context (-c) holds is answered 400
// "exceed_context_size_error"; a reply of at least the request's token
// limit ends with the finish reason "length"; a stream's last chunk
// carries the timings, and a usage chunk follows when the request asks for
// it (stream_options.include_usage). With -np N slots the context -c is
// split evenly among them, a slot's share holding one request. A request's
// "stop" texts (one or a list) end its reply where the first of them
// begins, with the finish reason "stop". A model file that begins with
// "broken" fails to load, as a file that is no model does.
//
// Environment: KELTO_FAKE_REPLIES and KELTO_FAKE_LOG (see fake_script.h),
// KELTO_FAKE_LOAD_MS, KELTO_FAKE_LOAD_FAIL (non-empty: the load fails and the
// server exits 1), KELTO_FAKE_ELSEWHERE (non-empty: it listens on a port of
// its own choosing instead of --port, as a server started with other
// settings does), KELTO_FAKE_LLAMA_DEVICES, KELTO_FAKE_LLAMA_VERSION.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_script.h"

namespace {

using fake::Json;

void Err(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

std::atomic<bool> loaded{false};
std::string api_key;
bool jinja = false;
std::atomic<int> call_counter{0};
std::string served_model;  // the -m path
long context_size = 4096;  // -c
long slots = 1;            // -np

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

Json ErrorBody(int code, const std::string& msg, const std::string& type) {
  return Json{{"error", Json{{"code", code}, {"message", msg}, {"type", type}}}};
}

bool Authorized(const httplib::Request& req) {
  if (api_key.empty()) return true;
  return req.get_header_value("Authorization") == "Bearer " + api_key;
}

Json Timings(long prompt_n, long predicted_n) {
  return Json{{"prompt_n", prompt_n},
              {"prompt_ms", prompt_n * 2.5},
              {"prompt_per_second", prompt_n > 0 ? 400.0 : 0.0},
              {"predicted_n", predicted_n},
              {"predicted_ms", predicted_n * 10.0},
              {"predicted_per_second", predicted_n > 0 ? 100.0 : 0.0}};
}

// Wire tool calls: arguments as an encoded JSON string, as llama-server sends.
Json WireCalls(const Json& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    std::string id = c.value("id", "");
    if (id.empty()) id = "call_" + std::to_string(++call_counter);
    Json args = c.contains("arguments") ? c["arguments"] : Json::object();
    out.push_back(Json{{"id", id},
                       {"type", "function"},
                       {"function", Json{{"name", c.value("name", "")},
                                         {"arguments", args.is_string() ? args.get<std::string>()
                                                                        : args.dump()}}}});
  }
  return out;
}

std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += 5) out.push_back(text.substr(i, 5));
  return out;
}

// The request's token limit, or -1 when it sets none.
long TokenLimit(const Json& body) {
  for (const char* key : {"max_tokens", "n_predict", "max_completion_tokens"})
    if (body.contains(key) && body[key].is_number_integer()) return body[key].get<long>();
  return -1;
}

// Why a reply of `tokens` ends under the request's limit.
std::string Finish(const Json& body, long tokens) {
  long limit = TokenLimit(body);
  return limit > 0 && tokens >= limit ? "length" : "stop";
}

// The real server's refusal of a prompt the context cannot hold; false when
// it fits.
bool RefuseOverlong(long prompt_n, httplib::Response& res) {
  const long slot_context = context_size / slots;
  if (prompt_n <= slot_context) return false;
  Json body = ErrorBody(400,
                        "request (" + std::to_string(prompt_n) +
                            " tokens) exceeds the available context size (" +
                            std::to_string(slot_context) + " tokens), try increasing it",
                        "exceed_context_size_error");
  body["error"]["n_prompt_tokens"] = prompt_n;
  body["error"]["n_ctx"] = slot_context;
  SendJson(res, 400, body);
  return true;
}

// The reply cut where the first of the request's stop texts begins; true
// when one was found.
bool ApplyStop(const Json& body, fake::Reply* r) {
  std::vector<std::string> stops;
  if (auto it = body.find("stop"); it != body.end()) {
    if (it->is_string()) stops.push_back(it->get<std::string>());
    if (it->is_array())
      for (const Json& s : *it)
        if (s.is_string()) stops.push_back(s.get<std::string>());
  }
  size_t cut = std::string::npos;
  for (const std::string& s : stops)
    if (!s.empty()) cut = std::min(cut, r->text.find(s));
  if (cut == std::string::npos) return false;
  r->text.resize(cut);
  r->tokens = fake::CountWords(r->text);
  return true;
}

void Sleep(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Holds a reply until its hold file exists, so that a test decides when a
// request ends; two minutes bound a test that never lets go.
void Hold(const fake::Reply& r) {
  if (r.hold_file.empty()) return;
  for (int i = 0; i < 6000 && access(r.hold_file.c_str(), F_OK) != 0; ++i) Sleep(20);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = fake::AnswerInfoRequest(args)) return *status;
  std::string model, host = "127.0.0.1";
  int port = 8080;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&] { return fake::FlagValue(args, &i); };
    if (a == "-m" || a == "--model") {
      model = next();
      served_model = model;
    } else if (a == "--host") {
      host = next();
    } else if (a == "--port") {
      port = std::stoi(next());
    } else if (a == "-c" || a == "--ctx-size") {
      context_size = std::stol(next());
    } else if (a == "-np" || a == "--parallel") {
      slots = std::max(1L, std::stol(next()));
    } else if (a == "-ngl" || a == "--n-gpu-layers" || a == "-t" || a == "--threads") {
      next();
    } else if (a == "--api-key") {
      api_key = next();
    } else if (a == "--jinja") {
      jinja = true;
    } else {
      Err("error: invalid argument: " + a + "\n");
      return 1;
    }
  }
  bool key_env = !fake::Env("LLAMA_API_KEY").empty();
  if (api_key.empty()) api_key = fake::Env("LLAMA_API_KEY");
  fake::Log(Json{{"program", "llama-server"},
                 {"argv", args},
                 {"api_key_env", key_env},
                 {"pid", static_cast<long>(getpid())}});

  Err("build: 4589 (1a2b3c4d) with cc for x86_64-linux-gnu\n");
  Err("system info: n_threads = 4, n_threads_batch = 4, total_threads = 4\n");

  httplib::Server svr;
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    if (!loaded) {
      SendJson(res, 503, ErrorBody(503, "Loading model", "unavailable_error"));
    } else {
      SendJson(res, 200, Json{{"status", "ok"}});
    }
  });

  auto guarded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      bool ok = Authorized(req);
      fake::Log(Json{{"program", "llama-server"},
                     {"path", req.path},
                     {"body", body.is_discarded() ? Json(req.body) : body},
                     {"authorized", ok}});
      if (!ok) {
        SendJson(res, 401, ErrorBody(401, "Invalid API Key", "authentication_error"));
        return;
      }
      if (!loaded) {
        SendJson(res, 503, ErrorBody(503, "Loading model", "unavailable_error"));
        return;
      }
      if (body.is_discarded() || !body.is_object()) {
        SendJson(res, 500, ErrorBody(500, "[json.exception.parse_error]", "server_error"));
        return;
      }
      handler(body, res);
    };
  };

  svr.Post(
      "/completion", guarded([](const Json& body, httplib::Response& res) {
        fake::Turn turn;
        turn.model = served_model;
        std::string prompt = body.value("prompt", "");
        turn.contents.push_back(prompt);
        fake::Reply r = fake::Choose(turn);
        Hold(r);
        if (!r.error.empty()) {
          SendJson(res, r.status, ErrorBody(r.status, r.error, "server_error"));
          return;
        }
        long prompt_n = fake::CountWords(prompt);
        if (RefuseOverlong(prompt_n, res)) return;
        const bool limited = !ApplyStop(body, &r) && Finish(body, r.tokens) == "length";
        if (body.value("stream", false)) {
          auto pieces = Pieces(r.text);
          res.set_chunked_content_provider(
              "text/event-stream", [pieces, r, prompt_n, limited](size_t, httplib::DataSink& sink) {
                for (const auto& p : pieces) {
                  Sleep(r.delay_ms);
                  std::string ev = "data: " + Json{{"content", p}, {"stop", false}}.dump() + "\n\n";
                  sink.write(ev.data(), ev.size());
                }
                std::string last = "data: " +
                                   Json{{"content", ""},
                                        {"stop", true},
                                        {"stop_type", limited ? "limit" : "eos"},
                                        {"timings", Timings(prompt_n, r.tokens)}}
                                       .dump() +
                                   "\n\n";
                sink.write(last.data(), last.size());
                sink.done();
                return true;
              });
          return;
        }
        Sleep(r.delay_ms);
        SendJson(res, 200,
                 Json{{"content", r.text},
                      {"stop", true},
                      {"stop_type", limited ? "limit" : "eos"},
                      {"tokens_predicted", r.tokens},
                      {"timings", Timings(prompt_n, r.tokens)}});
      }));

  svr.Post(
      "/v1/chat/completions", guarded([](const Json& body, httplib::Response& res) {
        fake::Turn turn = fake::TurnFromMessages(body);
        turn.model = served_model;
        bool has_tools = body.contains("tools") && !body["tools"].is_null();
        if (has_tools && !jinja) {
          SendJson(res, 500, ErrorBody(500, "tools param requires --jinja flag", "server_error"));
          return;
        }
        long prompt_n = fake::CountWords(turn.All());
        if (RefuseOverlong(prompt_n, res)) return;
        fake::Reply r = fake::Choose(turn);
        Hold(r);
        if (!r.error.empty()) {
          SendJson(res, r.status, ErrorBody(r.status, r.error, "server_error"));
          return;
        }
        const bool stopped = ApplyStop(body, &r);
        Json calls = has_tools ? WireCalls(r.tool_calls) : Json::array();
        std::string finish = !calls.empty() ? "tool_calls"
                             : stopped      ? "stop"
                                            : Finish(body, r.tokens);
        Json usage{{"completion_tokens", r.tokens},
                   {"prompt_tokens", prompt_n},
                   {"total_tokens", prompt_n + r.tokens}};
        if (body.value("stream", false)) {
          auto pieces = Pieces(r.text);
          const bool with_usage = body.contains("stream_options") &&
                                  body["stream_options"].is_object() &&
                                  body["stream_options"].value("include_usage", false);
          const Json timings = Timings(prompt_n, r.tokens);
          res.set_chunked_content_provider(
              "text/event-stream", [pieces, r, calls, finish, usage, with_usage, timings](
                                       size_t, httplib::DataSink& sink) {
                auto write = [&](const Json& chunk) {
                  std::string ev = "data: " + chunk.dump() + "\n\n";
                  sink.write(ev.data(), ev.size());
                };
                auto send = [&](const Json& delta, const Json& fin) {
                  Json chunk{{"object", "chat.completion.chunk"},
                             {"choices",
                              Json::array(
                                  {Json{{"index", 0}, {"delta", delta}, {"finish_reason", fin}}})}};
                  if (!fin.is_null()) chunk["timings"] = timings;
                  write(chunk);
                };
                send(Json{{"role", "assistant"}, {"content", nullptr}}, nullptr);
                for (const auto& p : pieces) {
                  Sleep(r.delay_ms);
                  send(Json{{"content", p}}, nullptr);
                }
                for (size_t i = 0; i < calls.size(); ++i) {
                  Json c = calls[i];
                  c["index"] = i;
                  send(Json{{"tool_calls", Json::array({c})}}, nullptr);
                }
                send(Json::object(), finish);
                if (with_usage)
                  write(Json{{"object", "chat.completion.chunk"},
                             {"choices", Json::array()},
                             {"usage", usage},
                             {"timings", timings}});
                std::string done = "data: [DONE]\n\n";
                sink.write(done.data(), done.size());
                sink.done();
                return true;
              });
          return;
        }
        Sleep(r.delay_ms);
        Json message{{"role", "assistant"}, {"content", r.text}};
        if (!calls.empty()) message["tool_calls"] = calls;
        SendJson(
            res, 200,
            Json{{"id", "chatcmpl-fake"},
                 {"object", "chat.completion"},

                 {"choices", Json::array({Json{
                                 {"index", 0}, {"finish_reason", finish}, {"message", message}}})},
                 {"usage", usage},
                 {"timings", Timings(prompt_n, r.tokens)}});
      }));

  if (!fake::Env("KELTO_FAKE_ELSEWHERE").empty()) port = svr.bind_to_any_port(host);
  if (port <= 0 || (fake::Env("KELTO_FAKE_ELSEWHERE").empty() && !svr.bind_to_port(host, port))) {
    Err("couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port) +
        "\n");
    return 1;
  }
  Err("main: HTTP server is listening, hostname: " + host + ", port: " + std::to_string(port) +
      ", http threads: 4\n");
  Err("main: loading model\n");
  Err("llama_model_loader: loading model from " + model + "\n");

  std::thread loader([&] {
    long ms = 300;
    if (std::string v = fake::Env("KELTO_FAKE_LOAD_MS"); !v.empty()) ms = std::stol(v);
    Sleep(ms);
    std::string head(6, '\0');
    if (FILE* f = std::fopen(model.c_str(), "rb")) {
      head.resize(std::fread(head.data(), 1, head.size(), f));
      std::fclose(f);
    }
    if (model.empty() || access(model.c_str(), R_OK) != 0 || head == "broken" ||
        !fake::Env("KELTO_FAKE_LOAD_FAIL").empty()) {
      Err("llama_model_load: error loading model: failed to load model '" + model + "'\n");
      Err("common_init_from_params: failed to load model '" + model + "'\n");
      Err("main: exiting due to model loading error\n");
      std::fflush(stderr);
      _exit(1);
    }
    loaded = true;
    Err("main: model loaded\n");
    Err("main: server is listening on http://" + host + ":" + std::to_string(port) +
        " - starting the main loop\n");
  });
  loader.detach();
  svr.listen_after_bind();
  return 0;
}
