/*
 * Keeps a pool of llama-server child processes, one per model file, device class and tool mode,
 * and answers generation requests by HTTP to the matching child on a loopback port. Acquire looks
 * up the pool under mu_. It either hands out a ready instance or puts a starting Slot in the map,
 * spawns through Start, and polls /health through WaitReady while other callers for the same key
 * wait on cv_. Generate builds the body with BuildServerRequest and sends it through PostJSON or
 * StreamServerReply. It reads the answer with ParseServerReply or the stream handler, then Release
 * ends the use. EvictIdle and Shutdown kill children and drop their map entries.
 */
#include "engine/llamaserver.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/llamacpp.h"
#include "engine/wire.h"
#include "http/client.h"
#include "platform/process.h"

namespace kelto::engine {

using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

// kReadyPoll is the pause between /health polls, kReadyDeadline caps the whole readiness wait,
// kHealthTimeout limits each poll, and kPostTimeout limits each generation exchange and is named
// in its timeout error.
constexpr auto kReadyPoll = std::chrono::milliseconds(250);
constexpr auto kReadyDeadline = std::chrono::minutes(10);
constexpr auto kHealthTimeout = std::chrono::seconds(10);
constexpr auto kPostTimeout = std::chrono::minutes(30);
// The reason of an exchange that failed with the server's end gone.
constexpr std::string_view kStopped = "engine_stopped";

// Tool mode gets a separate key because it changes the server's launch arguments (--jinja), so a
// tool request never reuses a server started without it; for example "a.gguf|gpu|jinja".
std::string InstanceKey(const std::string& model, const std::string& device, bool tools) {
  std::string key = model + "|" + device;
  if (tools) key += "|jinja";
  return key;
}

// Removes every existing "KEY=" entry before appending, so exactly one definition remains even
// when the inherited environment already set the key.
void SetEnv(std::vector<std::string>* env, const std::string& key, const std::string& value) {
  std::string prefix = key + "=";
  std::erase_if(*env, [&](const std::string& e) { return e.starts_with(prefix); });
  env->push_back(prefix + value);
}

// Resolves links with canonical first, so the sibling is looked for next to the real file, not the
// link; answers "" for an empty path, a failed resolution, or a candidate that is missing or a
// directory.
std::string SiblingOf(const std::string& path, const std::string& name) {
  if (path.empty()) return "";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return "";
  std::string candidate = base::JoinPath(base::DirPath(resolved.string()), name);
  auto st = std::filesystem::status(candidate, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return "";
  return candidate;
}

// What a failed exchange with a server tells the caller: never the
// transport's own text, which names the server's private address. `ctx`
// ended: "interrupted" (or "timed out" at its deadline); otherwise the
// server went away or stopped answering.
base::Error ExchangeFailed(const base::Context& ctx, const base::Error& err) {
  // The context's end wins over the transport's error, since cancelling or reaching the deadline
  // also breaks the exchange.
  if (auto ended = ctx.Err()) {
    if (ended->Is(base::Code::kDeadline)) return base::Error("timed out", base::Code::kDeadline);
    return base::Error("interrupted", base::Code::kCancelled);
  }
  // A transport deadline here means kPostTimeout ran out, and the message names that limit.
  if (err.Is(base::Code::kDeadline))
    return base::Error(
        "the engine stopped answering: no answer within " +
            base::FormatDuration(std::chrono::duration_cast<base::Duration>(kPostTimeout)),
        base::Code::kDeadline);
  // The kStopped reason lets Generate check whether the process itself exited and say so.
  return base::Error("the engine stopped answering", base::Code::kIO, std::string(kStopped));
}

}  // namespace

// One running server.
struct LlamaServer::Instance {
  // A loopback port from FreeLoopbackPort; api_key is 32 random bytes hex-encoded (64 characters),
  // given only to this child.
  int port = 0;
  std::string api_key;
  std::string model;
  std::string device;
  std::string log_path;  // empty when output is discarded

  // Guarded by the backend's lock.
  Clock::time_point last_used;
  // ready turns true only after WaitReady succeeds; in_flight counts callers between Acquire and
  // Release, and EvictIdle spares an instance while it is above zero.
  bool ready = false;
  int in_flight = 0;

  // Whether the process has started and not exited.
  bool Alive() {
    std::lock_guard<std::mutex> lock(mu);
    // A child not yet moved in reports not running; once TryWait reaps the process, exited caches
    // that, so later calls return at once.
    if (exited || !child.running()) return false;
    if (child.TryWait()) exited = true;
    return !exited;
  }
  // Whether the process has exited, or does within `d` (a server whose
  // connection broke off may still be on its way out).
  bool ExitsWithin(std::chrono::milliseconds d) {
    // Polls Alive every 10 ms until the process is gone or `d` passes.
    const auto until = Clock::now() + d;
    while (Alive()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Idempotent: also marks a never-spawned child as exited, so Alive is false afterwards.
  void KillAndWait() {
    std::lock_guard<std::mutex> lock(mu);
    if (!exited && child.running()) {
      child.Kill();
      (void)child.Wait();
    }
    exited = true;
  }

  // A lock separate from the backend's mu_, since Alive runs both under mu_ (Acquire, IsWarm) and
  // without it (WaitReady, Generate).
  std::mutex mu;  // guards child and exited
  platform::Child child;
  bool exited = false;
};

// A map entry: a ready instance, or one being started by some request.
struct LlamaServer::Slot {
  // inst stays null until Start succeeds and Acquire publishes it; waiters read failed and error,
  // and a cancelled start makes them retry instead of taking its error.
  std::shared_ptr<Instance> inst;
  bool starting = true;
  bool failed = false;
  bool cancelled = false;  // the start ended by its own caller's context
  base::Error error;
};

// No child outlives the backend.
LlamaServer::~LlamaServer() { Shutdown(); }

// Search order: a kept or set_binary path, KELTOVAN_LLAMA_SERVER, PATH, the managed runtime, fixed
// locations, then a file next to the llama.cpp CLI binary. An empty result is stored as empty, so
// the next call searches again.
std::string LlamaServer::Binary() {
  std::lock_guard<std::mutex> lock(bin_mu_);
  if (!bin_.empty()) return bin_;
  std::string found = base::Getenv("KELTOVAN_LLAMA_SERVER");
  if (found.empty()) {
    if (auto p = platform::LookPath("llama-server")) found = *p;
  }
  if (found.empty()) found = ManagedRuntimeBinary("server");
  if (found.empty()) {
    std::vector<std::string> fixed;
    if (std::string home = base::HomeDir(); !home.empty()) {
      fixed.push_back(base::JoinPath(home, ".local/bin/llama-server"));
      fixed.push_back(base::JoinPath(home, ".local/lib/llama.cpp/llama-server"));
    }
    fixed.push_back("/usr/local/bin/llama-server");
    fixed.push_back("/opt/homebrew/bin/llama-server");
    for (const auto& p : fixed) {
      std::error_code ec;
      // symlink_status counts a link as present even when its target is missing; ProbeParts'
      // StatError reports such a file as not usable.
      if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
        found = p;
        break;
      }
    }
  }
  if (found.empty()) {
    LlamaCPP cli;
    found = SiblingOf(cli.Binary(), "llama-server");
  }
  bin_ = found;
  // The activated package's own libraries, unless the caller named some.
  if (libraries_.empty()) libraries_ = ManagedLibraries(bin_);
  return bin_;
}

// Both output streams are read since the listing may come on either; a run that fails or exits
// non-zero gives no GPUs, leaving the CPU only.
std::vector<std::string> ProbeLlamaDevices(const std::string& bin,
                                           const std::vector<std::string>& libraries) {
  platform::SpawnOptions opts;
  opts.argv = {bin, "--list-devices"};
  opts.env = LibraryEnv(bin, libraries);
  base::StringSink out, err;
  auto ran = platform::Run(*base::Context::Background(), opts, {.out = &out, .err = &err});
  if (!ran || !ran->Success()) return {};
  int gpus = ParseDeviceListing(out.data() + err.data()).gpus;
  return std::vector<std::string>(static_cast<size_t>(gpus), "gpu");
}

Capability LlamaServer::Probe() { return ProbeParts(true, true); }

Capability LlamaServer::ProbeToSelect(const hardware::Report& report) {
  return ProbeParts(false, NeedsDeviceListing(report));
}

// `version` and `devices` each skip a child-process run when false; a missing or unusable binary
// gives an unavailable capability with only a detail.
Capability LlamaServer::ProbeParts(bool version, bool devices) {
  Capability cap;
  cap.backend = "llama.cpp/server";
  std::string bin = Binary();
  if (bin.empty()) {
    cap.detail = "llama-server not found (set KELTOVAN_LLAMA_SERVER to enable warm models)";
    return cap;
  }
  if (std::string err = StatError(bin); !err.empty()) {
    cap.detail = fmt::format("llama-server at {} is not usable: {}", bin, err);
    return cap;
  }
  cap.available = true;
  cap.accepts_model_path = true;
  cap.supports_tools = true;
  cap.devices = {"cpu"};
  if (version) {
    platform::SpawnOptions opts;
    opts.argv = {bin, "--version"};
    opts.env = LibraryEnv(bin, libraries_);
    base::StringSink out, err;
    auto ran = platform::Run(*base::Context::Background(), opts, {.out = &out, .err = &err});
    if (ran && ran->Success()) cap.version = VersionFrom(out.data() + err.data());
  }
  if (!devices) return cap;
  // The CPU is always offered; any GPU line adds "gpu" ahead of it.
  if (!ProbeLlamaDevices(bin, libraries_).empty()) {
    cap.devices = {"gpu", "cpu"};
    cap.detail = "GPU offload available; keeps models warm between runs";
  } else {
    cap.detail = "CPU-only build; keeps models warm between runs";
  }
  return cap;
}

// Spawns the child and returns without waiting for it to load; the caller must wait for readiness
// and kill the child on failure.
base::Result<std::shared_ptr<LlamaServer::Instance>> LlamaServer::Start(const std::string& model,
                                                                        const std::string& device,
                                                                        int64_t context,
                                                                        bool tools) {
  std::string bin = Binary();
  KELTO_TRY_ASSIGN(int port, platform::FreeLoopbackPort());
  auto inst = std::make_shared<Instance>();
  inst->port = port;
  inst->model = model;
  inst->device = device;
  KELTO_TRY_ASSIGN(std::string api_key, crypto::RandomBytes(32));
  inst->api_key = base::HexEncode(api_key);

  // Each slot holds the whole context: a server left to choose its slots
  // shares one cache of the given size among them, and a conversation
  // that fits alone runs out of context beside others.
  const int64_t per_slot = context > 0 ? context : kDefaultContext;
  platform::SpawnOptions opts;
  opts.argv = {bin,
               "-m",
               model,
               "--host",
               "127.0.0.1",
               "--port",
               std::to_string(port),
               "-c",
               std::to_string(per_slot * parallel_),
               "-np",
               std::to_string(parallel_),
               "-ngl",
               device == "gpu" ? "999" : "0"};
  opts.env = LibraryEnv(bin, libraries_);
  // Thread arguments are derived from the child's environment and go after the fixed ones.
  for (std::string& arg : ThreadArgs(*opts.env)) opts.argv.push_back(std::move(arg));
  if (tools) opts.argv.push_back("--jinja");
  // The key travels in the environment, never on the command line.
  SetEnv(&*opts.env, "LLAMA_API_KEY", inst->api_key);
  // Output is discarded unless a log file is set below, whose out_file and err_file take both
  // streams.
  opts.in = platform::Stdio::kNull;
  opts.out = platform::Stdio::kNull;
  opts.err = platform::Stdio::kNull;
  if (!private_) {
    // A unique log file (mode 0600) that stays after the instance ends.
    if (auto log = base::TempFile::Make("kelto-llama-server-", ".log", log_dir_)) {
      // The path is kept on the instance so Acquire can quote the log when the start fails.
      inst->log_path = log->Release();
      opts.out_file = inst->log_path;
      opts.err_file = inst->log_path;
    }
  }
  auto child = platform::Spawn(opts);
  // On failure the port and key go unused and no instance exists.
  if (!child) return base::Wrap(child.error(), "start llama-server");
  {
    // child is guarded by inst->mu, as Alive and KillAndWait lock it.
    std::lock_guard<std::mutex> lock(inst->mu);
    inst->child = std::move(*child);
  }
  inst->last_used = Clock::now();
  return inst;
}

namespace {

// Waits until the server answers /health with 200. A server that has not
// answered at all by the end of `start_check` (it listens somewhere else, or
// its connections are refused or reset) will not: the wait ends there.
base::Status WaitReady(const base::Context& ctx, LlamaServer::Instance& inst,
                       const std::function<bool()>& alive, base::Duration start_check) {
  // Each poll has its own 10-second timeout; the loop ends at the first 200, the context's end,
  // the child's exit, or kReadyDeadline.
  const std::string url = fmt::format("http://127.0.0.1:{}/health", inst.port);
  const auto started = Clock::now();
  const auto deadline = started + kReadyDeadline;
  bool answered = false;
  // Any HTTP answer that is not 200 (a server still loading) sets `answered`, which switches off
  // the start_check cutoff. With start_check 30 s, a port that refuses every connection fails once
  // 30 s have passed since the start.
  while (Clock::now() < deadline) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    if (!alive()) return base::Fail("process exited during startup");
    auto resp = http::Default().Get(ctx, url, {}, kHealthTimeout);
    if (resp && resp->status == 200) return base::Ok();
    if (resp) {
      answered = true;
    } else if (auto err = ctx.Err()) {
      return base::Unexpected(*err);
    } else if (!answered && Clock::now() - started >= start_check) {
      return base::Errorf("nothing answered on its port within {} of the start",
                          base::FormatDuration(start_check));
    }
    // WaitFor returns true when the context ends during the pause.
    if (ctx.WaitFor(kReadyPoll)) return base::Unexpected(*ctx.Err());
  }
  return base::Fail("timed out waiting for model to load");
}

}  // namespace

// Returns an instance with in_flight already counted for this caller, who must call Release once;
// at most one start per key runs at a time.
base::Result<std::shared_ptr<LlamaServer::Instance>> LlamaServer::Acquire(const base::Context& ctx,
                                                                          const std::string& model,
                                                                          const std::string& device,
                                                                          int64_t context,
                                                                          bool tools) {
  // Without a binary no slot is created, so callers do not wait on a start that cannot happen.
  if (Binary().empty()) return base::Fail("llama-server not found");
  std::string key = InstanceKey(model, device, tools);

  std::shared_ptr<Slot> mine;
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      auto it = instances_.find(key);
      if (it == instances_.end()) break;
      std::shared_ptr<Slot> slot = it->second;
      // A start still in progress: wait_for with 50 ms instead of wait, so the caller's context is
      // checked even without a notify.
      if (slot->starting) {
        // Another request is starting this server: wait for it.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (auto err = ctx.Err()) {
          return base::Wrap(*err, "llama-server did not become ready");
        }
        // A start cancelled by its own caller was already erased, so the next turn of the loop
        // finds no entry and this caller starts the server itself.
        if (slot->failed && !slot->cancelled) return base::Unexpected(slot->error);
        continue;
      }
      // Reuse only a live, ready server; the in_flight increment under mu_ keeps EvictIdle from
      // stopping it.
      if (slot->inst->ready && slot->inst->Alive()) {
        slot->inst->last_used = Clock::now();
        ++slot->inst->in_flight;
        return slot->inst;
      }
      // The server has exited: reap it and start a new one in its place.
      slot->inst->KillAndWait();
      instances_.erase(it);
      break;
    }
    // The starting slot goes into the map before the spawn, so concurrent callers for this key
    // wait instead of spawning duplicates.
    mine = std::make_shared<Slot>();
    instances_[key] = mine;
  }

  // Erases the entry only if it is still this slot (Shutdown may have cleared it), then wakes all
  // waiters.
  auto publish_failure = [&](const base::Error& err, bool cancelled) {
    std::lock_guard<std::mutex> lock(mu_);
    mine->failed = true;
    mine->cancelled = cancelled;
    mine->error = err;
    mine->starting = false;
    auto it = instances_.find(key);
    if (it != instances_.end() && it->second == mine) instances_.erase(it);
    cv_.notify_all();
  };

  // Spawning runs without mu_, so other keys are not blocked.
  auto started = Start(model, device, context, tools);
  if (!started) {
    publish_failure(started.error(), false);
    return base::Unexpected(started.error());
  }
  std::shared_ptr<Instance> inst = *started;
  // With mu_ held: the backend was shut down while this server started.
  auto abandon = [&] {
    inst->KillAndWait();
    base::Error err("llama-server did not become ready: backend shut down");
    mine->failed = true;
    mine->error = err;
    mine->starting = false;
    cv_.notify_all();
    return base::Unexpected(err);
  };
  {
    // Visible to Shutdown while it loads, so no child escapes it.
    std::lock_guard<std::mutex> lock(mu_);
    // inst is published before the wait; if the entry is gone, Shutdown ran during Start and the
    // fresh child is killed.
    mine->inst = inst;
    auto it = instances_.find(key);
    if (it == instances_.end() || it->second != mine) {
      // Shut down while starting.
      return abandon();
    }
  }

  // The wait holds no lock and can last up to kReadyDeadline.
  auto ready = WaitReady(
      ctx, *inst, [&] { return inst->Alive(); }, start_check_);
  if (!ready) {
    inst->KillAndWait();
    std::string log;
    if (!inst->log_path.empty()) {
      // Reads up to 64 MiB of the log and appends its tail to the error, so the caller sees why
      // the server stopped.
      if (auto text = base::ReadRegularFile(inst->log_path, 64 << 20)) log = "\n" + Tail(*text, 12);
    }
    base::Error err = base::Wrapped(ready.error(), "llama-server did not become ready");
    err = base::Error(err.message() + log, err.code());
    // A start ended by this caller's own context is marked cancelled, so waiters try again.
    publish_failure(err, ctx.Done());
    return base::Unexpected(err);
  }

  // Checked again under mu_: Shutdown may have cleared the map while the server loaded.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(key);
  if (it == instances_.end() || it->second != mine) {
    return abandon();
  }
  inst->ready = true;
  inst->last_used = Clock::now();
  // This caller's own request; waiters that reuse the server add theirs.
  inst->in_flight = 1;
  mine->starting = false;
  cv_.notify_all();
  return inst;
}

// Pairs with each successful Acquire; refreshing last_used restarts the idle time EvictIdle
// measures.
void LlamaServer::Release(const std::shared_ptr<Instance>& inst) {
  std::lock_guard<std::mutex> lock(mu_);
  --inst->in_flight;
  inst->last_used = Clock::now();
}

// Chat form when the request is a chat or has messages or tools, else the plain /completion form;
// max_tokens at or below 0 becomes 256, and a json_schema that fails to parse fails the whole
// build.
base::Result<ServerRequest> BuildServerRequest(const Request& req) {
  int64_t limit = req.max_tokens > 0 ? req.max_tokens : 256;
  Json schema;
  if (!req.json_schema.empty()) {
    KELTO_TRY_ASSIGN(schema, base::ParseJSON(req.json_schema));
  }
  ServerRequest out;
  Json body = Json::object();
  if (req.chat || !req.messages.empty() || !req.tools.empty()) {
    out.path = "/v1/chat/completions";
    body["messages"] = MessagesWire(req.Conversation());
    body["max_tokens"] = limit;
    body["temperature"] = req.temperature;
    if (!req.tools.empty()) body["tools"] = ToolsWire(req.tools);
    if (!req.json_schema.empty()) {
      body["response_format"] = Json{{"type", "json_schema"},
                                     {"json_schema", Json{{"name", "reply"}, {"schema", schema}}}};
    }
    if (!req.stop.empty()) body["stop"] = req.stop;
    if (req.stream) {
      // Pieces as they are generated, and the token counts at the end.
      body["stream"] = true;
      body["stream_options"] = Json{{"include_usage", true}};
    }
  } else {
    out.path = "/completion";
    // For example system "Be brief" and prompt "Hi" give "Be brief\n\nHi".
    body["prompt"] = req.system.empty() ? req.prompt : req.system + "\n\n" + req.prompt;
    body["n_predict"] = limit;
    body["temperature"] = req.temperature;
    if (!req.json_schema.empty()) body["json_schema"] = schema;
    if (!req.stop.empty()) body["stop"] = req.stop;
    if (req.stream) body["stream"] = true;
  }
  out.body = std::move(body);
  return out;
}

namespace {

// These three answer 0 or "" when the container is not an object, the key is missing, or the value
// has another type.
double NumberOr0(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

int64_t IntOr0(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::string StringOr(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The error a server's answer (or one of its streamed events) carries. A
// prompt the context cannot hold carries the reason
// kReasonContextExceeded.
base::Status ServerError(const Json& j) {
  // No error, or a null one, is success; an object gives its "message", a string is used as is,
  // anything else its JSON text.
  auto e = j.find("error");
  if (e == j.end() || e->is_null()) return {};
  std::string msg = e->is_object()   ? StringOr(*e, "message")
                    : e->is_string() ? e->get<std::string>()
                                     : e->dump();
  // For a string error StringOr sees no object and answers "", so only an object error can carry
  // the context reason.
  if (StringOr(*e, "type") == "exceed_context_size_error")
    return base::Unexpected(base::Error("llama-server: " + msg, base::Code::kInvalid,
                                        std::string(kReasonContextExceeded)));
  return base::Errorf("llama-server: {}", msg);
}

// The counts of an answer, or of the streamed event that brings them: the
// generated tokens and speeds from "timings", and the prompt's tokens from
// "usage" (else the timings' evaluated and cached ones together).
void ReadCounts(const Json& j, ServerReply* r) {
  // Called once per event, so later timings overwrite earlier ones. prompt_tokens from timings is
  // taken only if still 0: prompt_n 10 with cache_n 90 gives 100, and a positive usage
  // prompt_tokens then replaces it.
  if (auto t = j.find("timings"); t != j.end() && t->is_object()) {
    r->tokens = IntOr0(*t, "predicted_n");
    r->prompt_tps = NumberOr0(*t, "prompt_per_second");
    r->eval_tps = NumberOr0(*t, "predicted_per_second");
    if (r->prompt_tokens == 0) r->prompt_tokens = IntOr0(*t, "prompt_n") + IntOr0(*t, "cache_n");
  }
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    // usage's completion_tokens fills tokens only when timings gave none.
    if (r->tokens == 0) r->tokens = IntOr0(*u, "completion_tokens");
    if (int64_t n = IntOr0(*u, "prompt_tokens"); n > 0) r->prompt_tokens = n;
  }
}

// Why a /completion answer ended: "length" at the token limit, else "stop".
std::string CompletionFinish(const Json& j) {
  // Without any stop field the reason is unknown and stays "".
  if (!j.contains("stop") && !j.contains("stop_type") && !j.contains("stopped_limit")) return "";
  if (StringOr(j, "stop_type") == "limit") return "length";
  if (auto l = j.find("stopped_limit"); l != j.end() && l->is_boolean() && l->get<bool>())
    return "length";
  return "stop";
}

// Adds one streamed piece of a tool call to the calls so far, by its
// "index": the id, type and name as they come, the arguments text appended.
void MergeCallPiece(const Json& part, Json* calls) {
  // A piece without an unsigned index becomes a new call at the end; an index above 1024 is
  // dropped, which bounds the array. Gaps are filled with empty calls.
  if (!part.is_object()) return;
  size_t index = calls->size();
  if (auto i = part.find("index"); i != part.end() && i->is_number_unsigned())
    index = i->get<size_t>();
  if (index > 1024) return;
  while (calls->size() <= index)
    calls->push_back(Json{{"function", Json{{"name", ""}, {"arguments", ""}}}});
  Json& call = (*calls)[index];
  for (const char* key : {"id", "type"})
    if (std::string v = StringOr(part, key); !v.empty()) call[key] = v;
  if (auto f = part.find("function"); f != part.end() && f->is_object()) {
    if (std::string name = StringOr(*f, "name"); !name.empty()) call["function"]["name"] = name;
    if (auto a = f->find("arguments"); a != f->end()) {
      std::string& args = call["function"]["arguments"].get_ref<std::string&>();
      // Arguments arrive in fragments: "{\"a\"" then ":1}" for index 0 give "{\"a\":1}"; a
      // non-string fragment is appended as its JSON text.
      args += a->is_string() ? a->get<std::string>() : a->dump();
    }
  }
}

}  // namespace

// Reads the /completion fields first; a "choices" array means the chat form, and its first entry
// then replaces text and finish reason, clearing the text when it has no message.
base::Result<ServerReply> ParseServerReply(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Wrap(parsed.error(), "decode llama-server response");
  const Json& j = *parsed;
  if (!j.is_object()) {
    return base::Fail("decode llama-server response: expected a JSON object");
  }
  KELTO_TRY(ServerError(j));
  ServerReply r;
  r.text = StringOr(j, "content");
  ReadCounts(j, &r);
  r.finish_reason = CompletionFinish(j);
  if (auto c = j.find("choices"); c != j.end() && c->is_array() && !c->empty()) {
    const Json& first = (*c)[0];
    if (first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && m->is_object()) {
        r.text = StringOr(*m, "content");
        if (auto tc = m->find("tool_calls"); tc != m->end()) r.tool_calls = ToolCallsFrom(*tc);
      } else {
        r.text.clear();
      }
      r.finish_reason = StringOr(first, "finish_reason");
    }
  }
  return r;
}

// The body must already ask for streaming (BuildServerRequest with req.stream); without [DONE] the
// reply still ends when the transport does.
base::Result<ServerReply> StreamServerReply(const base::Context& ctx, const std::string& url,
                                            const Json& body, const std::string& key,
                                            const std::function<void(std::string_view)>& stream) {
  http::Request hr{.method = "POST", .url = url};
  hr.headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) hr.headers.emplace_back("Authorization", "Bearer " + key);
  hr.body = base::ToJSON(body, -1);
  hr.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout);

  ServerReply r;
  Json calls = Json::array();  // tool calls as they are pieced together
  bool done = false;
  std::optional<base::Error> refused;  // an event's own error
  auto on_event = [&](std::string_view line) -> base::Status {
    // Events after [DONE] and lines that are not "data:" (blanks, comments, event names) are
    // skipped.
    if (done || !line.starts_with("data:")) return {};
    std::string_view data = base::TrimSpace(line.substr(5));
    if (data == "[DONE]") {
      done = true;
      return {};
    }
    auto parsed = base::ParseJSON(data);
    if (!parsed || !parsed->is_object())
      return base::Fail("decode llama-server stream: expected a JSON object");
    const Json& j = *parsed;
    // A returned error stops StreamLines; on_line keeps it in `refused` so the server's own error
    // is reported, not the transport's.
    KELTO_TRY(ServerError(j));
    ReadCounts(j, &r);
    std::string piece;
    if (auto c = j.find("choices"); c != j.end() && c->is_array() && !c->empty()) {
      const Json& first = (*c)[0];
      if (auto d = first.find("delta"); first.is_object() && d != first.end() && d->is_object()) {
        piece = StringOr(*d, "content");
        if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array())
          for (const Json& part : *tc) MergeCallPiece(part, &calls);
      }
      if (std::string finish = StringOr(first, "finish_reason"); !finish.empty())
        r.finish_reason = finish;
    } else if (j.contains("content")) {
      // /completion: {"content", "stop"}, the counts with the last piece.
      piece = StringOr(j, "content");
      // In /completion form the finish reason is read only from the final event, the one with
      // "stop": true.
      if (auto stop = j.find("stop"); stop != j.end() && stop->is_boolean() && stop->get<bool>())
        r.finish_reason = CompletionFinish(j);
    }
    // Empty pieces are not passed to `stream`, so role-only or counts-only events give no
    // callback.
    if (!piece.empty()) {
      r.text += piece;
      stream(piece);
    }
    return {};
  };
  auto on_line = [&](std::string_view line) -> base::Status {
    auto st = on_event(line);
    if (!st) refused = st.error();
    return st;
  };
  auto streamed = http::Default().StreamLines(ctx, hr, on_line);
  if (!streamed) {
    // The event's own error comes before the transport failure it caused.
    if (refused) return base::Unexpected(*refused);
    return base::Unexpected(ExchangeFailed(ctx, streamed.error()));
  }
  http::Response& resp = *streamed;
  // A non-2xx body is read as a whole answer to surface its "error"; if it has none, the status
  // alone is reported.
  if (!resp.OK()) {
    // The error the server gave, as an answer without streaming reads it.
    KELTO_TRY(ParseServerReply(resp.body));
    return base::Errorf("llama-server: HTTP {}", resp.status);
  }
  // Converted once, after every piece has been merged.
  r.tool_calls = ToolCallsFrom(calls);
  return r;
}

// The status is not checked here; ParseServerReply finds the error in the body.
base::Result<std::string> PostJSON(const base::Context& ctx, const std::string& url,
                                   const Json& body, const std::string& key) {
  http::Headers headers{{"Content-Type", "application/json"}};
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  // The program's JSON writer: text that is not valid UTF-8 (a prompt read
  // from a Latin-1 file) goes out with replacement characters.
  KELTO_TRY_ASSIGN(http::Response resp,
                   http::Default().PostJSON(
                       ctx, url, base::ToJSON(body, -1), headers,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout)));
  return std::move(resp.body);
}

// The instance is keyed with tool mode whenever the request has tools.
base::Result<Result> LlamaServer::Generate(const base::Context& ctx, const Request& req) {
  KELTO_TRY_ASSIGN(std::shared_ptr<Instance> inst,
                   Acquire(ctx, req.model_path, req.device, req.context, !req.tools.empty()));
  // Release runs on every return after Acquire succeeded, including a failed body build.
  struct Releaser {
    LlamaServer* self;
    std::shared_ptr<Instance> inst;
    ~Releaser() { self->Release(inst); }
  } releaser{this, inst};

  // Measured after Acquire, so wall_time leaves out starting and loading the server.
  auto start = Clock::now();
  KELTO_TRY_ASSIGN(ServerRequest sr, BuildServerRequest(req));
  const std::string url = fmt::format("http://127.0.0.1:{}{}", inst->port, sr.path);
  // A server that went away mid-answer is named as such.
  auto failed = [&](base::Error e) {
    // Only an exchange that failed with kStopped, and a process gone within 200 ms, gets ":
    // llama-server exited" added.
    if (e.reason() == kStopped && inst->ExitsWithin(std::chrono::milliseconds(200)))
      e = base::Error(e.message() + ": llama-server exited", e.code(), e.reason());
    return base::Unexpected(std::move(e));
  };
  ServerReply reply;
  if (req.stream) {
    auto streamed = StreamServerReply(ctx, url, sr.body, inst->api_key, req.stream);
    if (!streamed) return failed(streamed.error());
    reply = std::move(*streamed);
  } else {
    auto body = PostJSON(ctx, url, sr.body, inst->api_key);
    // The streaming path already maps transport failures through ExchangeFailed; this does the
    // same for the whole-body post.
    if (!body) return failed(ExchangeFailed(ctx, body.error()));
    KELTO_TRY_ASSIGN(reply, ParseServerReply(*body));
  }

  Result r;
  // Whitespace around the text is trimmed; tool calls are kept as parsed.
  r.text = std::string(base::TrimSpace(reply.text));
  r.tool_calls = std::move(reply.tool_calls);
  r.backend = "llama.cpp/server";
  r.device = req.device;
  r.tokens_out = reply.tokens;
  r.prompt_tps = reply.prompt_tps;
  r.eval_tps = reply.eval_tps;
  r.prompt_tokens = reply.prompt_tokens;
  r.finish_reason = reply.finish_reason;
  r.wall_time = std::chrono::duration_cast<base::Duration>(Clock::now() - start);
  return r;
}

// Kills every instance that has a child, loading ones included, and clears the map, so a loading
// Acquire finds its slot gone and abandons; waiters wake, find no entry and start their own.
void LlamaServer::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, slot] : instances_) {
    if (slot->inst) slot->inst->KillAndWait();
  }
  instances_.clear();
  cv_.notify_all();
}

// Strictly longer than `idle`: with 5 minutes, an instance last used 6 minutes ago with nothing in
// flight is killed; starting slots are skipped.
int LlamaServer::EvictIdle(base::Duration idle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  int count = 0;
  for (auto it = instances_.begin(); it != instances_.end();) {
    const auto& slot = it->second;
    if (!slot->starting && slot->inst && slot->inst->in_flight == 0 &&
        now - slot->inst->last_used > idle) {
      slot->inst->KillAndWait();
      it = instances_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

// Only the entry without tool mode is checked, so a server started with --jinja never counts as
// warm here.
bool LlamaServer::IsWarm(const std::string& model_path, const std::string& device) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(InstanceKey(model_path, device, false));
  if (it == instances_.end() || it->second->starting || !it->second->inst) return false;
  return it->second->inst->ready && it->second->inst->Alive();
}

// Lists every entry that is no longer starting and has an instance, without checking that its
// process is still alive.
std::vector<std::string> LlamaServer::Warm() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, slot] : instances_) {
    if (slot->starting || !slot->inst) continue;
    out.push_back(fmt::format("{} ({}, port {})", base::BasePath(slot->inst->model),
                              slot->inst->device, slot->inst->port));
  }
  return out;
}

}  // namespace kelto::engine
