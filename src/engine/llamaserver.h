#pragma once

// The llama.cpp server pool: warm `llama-server` children on loopback ports,
// one per model file, device class and tool mode, reached over HTTP.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/time.h"
#include "engine/backend.h"

namespace kelto::engine {

class LlamaServer : public Backend, public Shutdowner {
 public:
  LlamaServer() = default;
  ~LlamaServer() override;  // shuts every instance down
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // Sends the request to a warm instance, starting one when needed.
  // Safe to call from several threads.
  base::Result<Result> Generate(const base::Context& ctx, const Request& req) override;
  std::string Name() const override { return "llama.cpp/server"; }
  Capability Probe() override;
  // Probe() without the version, and without the device listing when the
  // host has no GPU (the CPU is then the only class it can offer).
  Capability ProbeToSelect(const hardware::Report& report) override;

  // Stops every instance.
  void Shutdown() override;
  // Stops every instance unused for longer than `idle` and with no request in
  // flight; answers how many it stopped.
  int EvictIdle(base::Duration idle);
  // Whether a ready, live instance without tool mode serves this model and
  // device class.
  bool IsWarm(const std::string& model_path, const std::string& device);
  // "<model file name> (<device>, port <port>)" per instance.
  std::vector<std::string> Warm();

  // Runs the server executable at `path` from now on, instead of the one
  // KELTOVAN_LLAMA_SERVER names or a search finds.
  void set_binary(std::string path) {
    std::lock_guard<std::mutex> lock(bin_mu_);
    bin_ = std::move(path);
  }
  // Extra shared-library folders for the runtime (before LD_LIBRARY_PATH).
  void set_libraries(std::vector<std::string> dirs) { libraries_ = std::move(dirs); }
  // Lets each server run up to `slots` generations at once (1 by default),
  // each over the whole context its request names: the server is started
  // with `slots` slots and `slots` times that context, split evenly among
  // them, so that a conversation that fits the context alone fits it beside
  // others. Requests beyond the slots wait in the server's own queue, first
  // come first served. The memory of the context cache grows with the
  // slots. Set before the first request.
  void set_parallel(int slots) { parallel_ = slots < 1 ? 1 : slots; }
  int parallel() const { return parallel_; }
  // Discard the servers' output instead of writing a log file.
  void set_private(bool p) { private_ = p; }
  // Write the servers' log files into `dir` (which the caller owns and
  // removes) instead of the temporary folder, where they stay.
  void set_log_dir(std::string dir) { log_dir_ = std::move(dir); }
  // How long a started server may leave its health address unanswered
  // (connections refused, reset or unanswered) before the start fails
  // naming the address; 30 seconds by default. A server that answers, even
  // "loading", may take the whole readiness deadline to load its model.
  void set_start_check(base::Duration d) { start_check_ = d; }

  // The server executable, looked up once and kept.
  std::string Binary();

  struct Instance;

 private:
  struct Slot;
  base::Result<std::shared_ptr<Instance>> Acquire(const base::Context& ctx,
                                                  const std::string& model,
                                                  const std::string& device, int64_t context,
                                                  bool tools);
  base::Result<std::shared_ptr<Instance>> Start(const std::string& model, const std::string& device,
                                                int64_t context, bool tools);
  void Release(const std::shared_ptr<Instance>& inst);
  Capability ProbeParts(bool version, bool devices);

  std::mutex bin_mu_;
  std::string bin_;
  std::vector<std::string> libraries_;
  bool private_ = false;
  int parallel_ = 1;
  std::string log_dir_;
  base::Duration start_check_ = std::chrono::seconds(30);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Slot>> instances_;
};

// The request a server gets: endpoint path and JSON body.
struct ServerRequest {
  std::string path;
  base::Json body;
};
base::Result<ServerRequest> BuildServerRequest(const Request& req);

// A server's parsed answer.
struct ServerReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  int64_t tokens = 0;
  double prompt_tps = 0;
  double eval_tps = 0;
  int64_t prompt_tokens = 0;  // 0 when the server did not say
  std::string finish_reason;  // "stop", "length", "tool_calls"; empty when not said
};
// An answer read whole. An "error" it carries is the error ("llama-server:
// <message>"; with the reason kReasonContextExceeded for a prompt the
// server's context cannot hold).
base::Result<ServerReply> ParseServerReply(std::string_view body);

// POSTs `body` (a request built with a stream) to `url` and reads the
// server-sent events of the answer: each piece of text goes to `stream` as
// it comes, tool calls are pieced together, and the counts and finish
// reason come from the last events. An answer that is not 2xx, or an event
// that carries an error, is the error as ParseServerReply gives it. A
// failed exchange never shows the transport's text (which names the
// address): "interrupted" or "timed out" when `ctx` ended, else "the
// engine stopped answering".
base::Result<ServerReply> StreamServerReply(const base::Context& ctx, const std::string& url,
                                            const base::Json& body, const std::string& key,
                                            const std::function<void(std::string_view)>& stream);

// Lists the devices through `--list-devices`: one "gpu" per GPU line.
std::vector<std::string> ProbeLlamaDevices(const std::string& bin,
                                           const std::vector<std::string>& libraries);

// POSTs `body` as JSON (with "Authorization: Bearer <key>" when `key` is not
// empty), 30-minute limit, and answers the whole body whatever the status.
base::Result<std::string> PostJSON(const base::Context& ctx, const std::string& url,
                                   const base::Json& body, const std::string& key = "");

}  // namespace kelto::engine
