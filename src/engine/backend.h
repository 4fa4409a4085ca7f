#pragma once

// The contract every local model runtime meets and the records it exchanges.
// The backend lists and the choice among them are in engine/backends.h, the
// chat wire forms the model servers speak in engine/wire.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "chat/message.h"

namespace kelto::hardware {
struct Report;
}  // namespace kelto::hardware

namespace kelto::engine {

// The conversation records, shared with everything that stores a
// conversation.
using chat::Message;
using chat::ToolCall;
using chat::ToolDef;

// The reason (base::Error::reason) of a generation's error when the prompt
// is longer than the model's context holds.
inline constexpr std::string_view kReasonContextExceeded = "context_length_exceeded";

// The context length in tokens the llama.cpp backends give a model whose
// request names none.
inline constexpr int64_t kDefaultContext = 4096;

// The context length a request without one gets on the backend named
// `backend`: kDefaultContext on both llama.cpp backends; 2048 on Ollama,
// the least its daemon has used by default; 0 when unknown.
int64_t DefaultContext(std::string_view backend);

// One generation request (in memory only).
struct Request {
  std::string model_path;  // weights file, for backends that take a path
  std::string prompt;      // user prompt of a single turn
  std::string system;      // system text of a single turn
  int64_t max_tokens = 0;  // 0 or less means 256
  double temperature = 0;
  int64_t context = 0;            // context length; 0 or less means the backend's default
  std::string device;             // "npu", "gpu", "cpu" or "auto"; echoed into the result
  std::string model_ref;          // the model as the unit declares it ("ollama:<name>")
  bool chat = false;              // a chat turn even when `messages` is empty
  std::vector<Message> messages;  // when not empty, replaces system and prompt
  std::vector<ToolDef> tools;
  std::string json_schema;  // JSON text of a schema the answer must follow
  // Texts that end the answer where they would begin (not part of it);
  // backends that cannot stop on a text leave them out.
  std::vector<std::string> stop;
  // Receives generated text; each backend says when and in which pieces.
  std::function<void(std::string_view)> stream;
  // Called as soon as the backend has started the program that answers
  // this request, while that program works: what the caller needs only
  // once the answer is in can be done then rather than before the start.
  // Backends that start no program for a request do not call it.
  std::function<void()> started;

  // The messages a backend sends: `messages` when not empty, else a system
  // message (when `system` is set) and a user message (when `prompt` is set).
  std::vector<Message> Conversation() const;
};

// The outcome of one generation. JSON keys: text, tool_calls (left out when
// empty), backend, device, tokens_out, prompt_tokens_per_sec,
// eval_tokens_per_sec, load_ms, total_ms, wall_time (nanoseconds).
struct Result {
  std::string text;  // trimmed at both ends
  std::vector<ToolCall> tool_calls;
  std::string backend;
  std::string device;
  int64_t tokens_out = 0;
  double prompt_tps = 0;
  double eval_tps = 0;
  double load_ms = 0;
  double total_ms = 0;
  base::Duration wall_time{0};
  // In memory only, not part of the JSON form: the prompt's tokens as the
  // engine counted them (0 when it did not say), and why the generation
  // ended: "stop", "length" (the token limit cut it), "tool_calls", or
  // empty when the engine did not say.
  int64_t prompt_tokens = 0;
  std::string finish_reason;

  template <typename V>
  void Fields(V& v) {
    v("text", text);
    v("tool_calls", tool_calls, base::kOmitEmpty);
    v("backend", backend);
    v("device", device);
    v("tokens_out", tokens_out);
    v("prompt_tokens_per_sec", prompt_tps);
    v("eval_tokens_per_sec", eval_tps);
    v("load_ms", load_ms);
    v("total_ms", total_ms);
    v("wall_time", wall_time);
  }
};
base::Json ToJson(const Result& r);

// What a backend can do on this host. JSON keys: backend, available, devices
// (null when empty), version, detail, accepts_model_path, supports_tools.
struct Capability {
  std::string backend;
  bool available = false;
  std::vector<std::string> devices;  // best first
  std::string version;
  std::string detail;  // why it is unavailable, or what it offers
  bool accepts_model_path = false;
  bool supports_tools = false;

  template <typename V>
  void Fields(V& v) {
    v("backend", backend);
    v("available", available);
    v("devices", devices, base::kNullIfEmpty);
    v("version", version);
    v("detail", detail);
    v("accepts_model_path", accepts_model_path);
    v("supports_tools", supports_tools);
  }
};
base::Json ToJson(const Capability& c);

// A model runtime.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs one generation. `ctx` cancels the work.
  virtual base::Result<Result> Generate(const base::Context& ctx, const Request& req) = 0;
  // "llama.cpp", "llama.cpp/server", "ollama" or "onnxruntime".
  virtual std::string Name() const = 0;
  // Never fails: problems are reported in the capability.
  virtual Capability Probe() = 0;
  // What choosing a backend for a host with `report` needs of Probe(): by
  // default Probe() itself. A backend whose probe starts programs may leave
  // out what cannot change the choice on that host (its version text, and a
  // device listing that could only add a class the host lacks), so that a
  // run does not pay for them. Never fails.
  virtual Capability ProbeToSelect(const hardware::Report& report);
};

// Whether a device listing could change the choice on a host with `report`:
// a GPU is there, or the CPU every detected host has is missing.
bool NeedsDeviceListing(const hardware::Report& report);

// A backend that owns child processes; its owner calls Shutdown before it
// returns.
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual void Shutdown() = 0;
};

using BackendPtr = std::shared_ptr<Backend>;
using Backends = std::vector<BackendPtr>;

}  // namespace kelto::engine
