/*
 * Talks to an Ollama daemon over HTTP and reports what two backends can do. Host resolves the
 * daemon address; Probe uses it for a short version request. Generate builds a chat or
 * plain-generate body, posts it, and turns the reply's text, tool calls and token counters into a
 * Result. The ONNX Runtime part only searches for its shared library and for detected NPU devices,
 * and its Generate returns an error every time.
 */
#include "engine/ollama.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/llamaserver.h"
#include "engine/wire.h"
#include "hardware/hardware.h"
#include "http/client.h"

namespace kelto::engine {

using base::Json;

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(2);
// The shared client's own limit; a request's limit never exceeds it.
constexpr auto kClientTimeout = std::chrono::seconds(10);
constexpr size_t kGetLimit = 64 * 1024;
constexpr std::string_view kOllamaPort = "11434";

// GET with a time limit; the body (at most 64 KiB) whatever the status.
base::Result<std::string> GetWithLimit(const std::string& url, std::chrono::milliseconds limit) {
  // The limit is the smaller of the caller's and the client's 10 seconds. The 2-second probe
  // therefore waits 2 seconds, while a 30-second request would still stop at 10.
  auto ctx = base::Context::Background()->WithTimeout(std::min<std::chrono::milliseconds>(
      limit, std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout)));
  KELTO_TRY_ASSIGN(http::Response resp, http::Default().Get(*ctx, url));
  // The status code is not inspected, so any reply that arrives counts as success. Bodies over 64
  // KiB are cut, not rejected.
  if (resp.body.size() > kGetLimit) resp.body.resize(kGetLimit);
  return std::move(resp.body);
}

// Adds Ollama's port to an address whose host has none.
std::string WithDefaultPort(const std::string& addr) {
  size_t scheme = addr.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = addr.find_first_of("/?#", start);
  if (end == std::string::npos) end = addr.size();
  std::string_view hostport = std::string_view(addr).substr(start, end - start);
  if (hostport.empty()) return addr;
  size_t at = hostport.rfind('@');
  std::string_view host = at == std::string_view::npos ? hostport : hostport.substr(at + 1);
  size_t bracket = host.rfind(']');
  std::string_view after = bracket == std::string_view::npos ? host : host.substr(bracket + 1);
  if (after.find(':') != std::string_view::npos) return addr;
  return addr.substr(0, end) + ":" + std::string(kOllamaPort) + addr.substr(end);
}

}  // namespace

std::string ExtractJSONString(std::string_view text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  // This is a plain text search, not JSON parsing. The value is whatever lies between the next two
  // quote characters after the key, so escaped quotes are not recognised. For {"version":"abc"}
  // the result is abc.
  size_t k = text.find(quoted);
  if (k == std::string_view::npos) return "";
  size_t open = text.find('"', k + quoted.size());
  if (open == std::string_view::npos) return "";
  size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string Ollama::Host() {
  std::string h = base::Getenv("OLLAMA_HOST");
  if (h.empty()) return "http://127.0.0.1:11434";
  // A full address is used as it stands (its scheme implies its port); a
  // bare host without a port gets Ollama's own.
  if (h.starts_with("http")) return h;
  return WithDefaultPort("http://" + h);
}

Capability Ollama::Probe() {
  Capability cap;
  cap.backend = "ollama";
  std::string host = Host();
  auto body = GetWithLimit(host + "/api/version", kProbeTimeout);
  if (!body) {
    cap.detail = "no Ollama server at " + host;
    return cap;
  }
  cap.available = true;
  cap.devices = {"gpu", "cpu"};
  cap.version =
      std::string(base::TrimLeft(base::TrimRight(ExtractJSONString(*body, "version"), "\""), "\""));
  cap.supports_tools = true;
  cap.accepts_model_path = false;
  cap.detail =
      "server reachable; runs ollama: models warm, picks its own device; native tool calls";
  return cap;
}

base::Result<Result> Ollama::Generate(const base::Context& ctx, const Request& req) {
  constexpr std::string_view kPrefix = "ollama:";
  if (!req.model_ref.starts_with(kPrefix) || req.model_ref.size() == kPrefix.size()) {
    return base::Fail(
        "ollama backend addresses models by name; this unit's model is not an ollama: source");
  }
  std::string model = req.model_ref.substr(kPrefix.size());
  Json options = Json::object();
  options["temperature"] = req.temperature;
  // A zero or negative max_tokens falls back to 256 new tokens. num_ctx is sent only for a
  // positive context, so otherwise the daemon applies its own default.
  options["num_predict"] = req.max_tokens > 0 ? req.max_tokens : 256;
  if (req.context > 0) options["num_ctx"] = req.context;

  std::string host = Host();
  std::string url;
  Json body = Json::object();
  body["model"] = model;
  // Message history, tools or an explicit chat flag select /api/chat with the whole conversation.
  // Otherwise the single prompt and optional system text go to /api/generate, and no tools are
  // sent.
  if (req.chat || !req.messages.empty() || !req.tools.empty()) {
    url = host + "/api/chat";
    body["messages"] = MessagesWire(req.Conversation());
    body["stream"] = false;
    body["options"] = options;
    if (!req.tools.empty()) body["tools"] = ToolsWire(req.tools);
  } else {
    url = host + "/api/generate";
    body["prompt"] = req.prompt;
    body["stream"] = false;
    body["options"] = options;
    if (!req.system.empty()) body["system"] = req.system;
  }
  // The clock starts before the schema is parsed and the request is sent, so wall_time covers
  // schema parsing, the round trip and decoding.
  auto start = std::chrono::steady_clock::now();
  if (!req.json_schema.empty()) {
    KELTO_TRY_ASSIGN(body["format"], base::ParseJSON(req.json_schema));
  }
  KELTO_TRY_ASSIGN(std::string answer, PostJSON(ctx, url, body));

  auto parsed = base::ParseJSON(answer);
  if (!parsed) return base::Wrap(parsed.error(), "decode ollama response");
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail("decode ollama response: expected a JSON object");
  auto str = [](const Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto num = [](const Json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
  };
  if (std::string err = str(j, "error"); !err.empty()) return base::Errorf("ollama: {}", err);

  std::string text = str(j, "response");
  Json message = j.contains("message") && j["message"].is_object() ? j["message"] : Json::object();
  // The generate endpoint answers in "response" and the chat endpoint in message.content; the
  // first non-empty one is used.
  if (text.empty()) text = str(message, "content");
  if (req.stream) req.stream(text);

  Result r;
  r.text = std::string(base::TrimSpace(text));
  if (auto tc = message.find("tool_calls"); tc != message.end()) r.tool_calls = ToolCallsFrom(*tc);
  r.backend = "ollama";
  r.device = req.device;
  int64_t eval_count = num(j, "eval_count"), eval_ns = num(j, "eval_duration");
  int64_t prompt_count = num(j, "prompt_eval_count"), prompt_ns = num(j, "prompt_eval_duration");
  r.tokens_out = eval_count;
  // Durations arrive in nanoseconds, so 50 tokens over 2e9 ns gives 50 / 2.0 = 25 tokens per
  // second. A zero or missing duration leaves the rate unset instead of dividing by zero.
  if (eval_ns > 0) r.eval_tps = static_cast<double>(eval_count) / (eval_ns / 1e9);
  if (prompt_ns > 0) r.prompt_tps = static_cast<double>(prompt_count) / (prompt_ns / 1e9);
  r.wall_time =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  return r;
}

std::string FindONNXRuntime() {
  std::error_code ec;
  // The environment path wins only if it exists. Otherwise each of four directories is tried in
  // order with three file names, and the first existing path is returned. The error_code overload
  // makes filesystem errors count as not found instead of throwing.
  if (std::string env = base::Getenv("KELTOVAN_ONNXRUNTIME_LIB");
      !env.empty() && std::filesystem::exists(env, ec)) {
    return env;
  }
  for (const char* dir :
       {"/usr/lib", "/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/opt/homebrew/lib"}) {
    for (const char* name : {"libonnxruntime.so", "libonnxruntime.so.1", "libonnxruntime.dylib"}) {
      std::string p = base::JoinPath(dir, name);
      if (std::filesystem::exists(p, ec)) return p;
    }
  }
  return "";
}

Capability ONNXRuntime::Probe() {
  Capability cap;
  cap.backend = "onnxruntime";
  std::string lib = FindONNXRuntime();
  if (lib.empty()) {
    cap.detail = "onnxruntime shared library not found (needed for NPU execution)";
    return cap;
  }
  cap.available = true;
  cap.accepts_model_path = true;
  cap.version = lib;
  hardware::Report report = hardware::Detect();
  for (const auto& d : report.devices) {
    if (d.device_class == "npu") {
      cap.devices.push_back("npu");
      cap.detail = "NPU execution provider target: " + d.backend;
      break;
    }
  }
  cap.devices.push_back("cpu");
  // A list holding only cpu means no NPU was found, so this replaces the detail. With an NPU
  // present, the first NPU's backend text stays as the detail.
  if (cap.devices.size() == 1) cap.detail = "no NPU detected; CPU execution provider only";
  return cap;
}

base::Result<Result> ONNXRuntime::Generate(const base::Context&, const Request&) {
  return base::Fail(
      "onnxruntime generation is not wired up yet: it requires native bindings to the ONNX "
      "Runtime C API and a model exported to ONNX format, neither of which this build carries. "
      "GGUF units run on llama.cpp. Track NPU support in docs/NPU.md");
}

}  // namespace kelto::engine
