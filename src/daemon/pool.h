#pragma once

// The warm-model pool behind `serve`: unit prompts answered on llama-server
// children that stay loaded between runs, with the run recorded in the
// home, counters of warm and cold runs, and eviction of idle models. Also
// the JSON records of its run request, run answer and status.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "engine/llamaserver.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace kelto::daemon {

// The body of POST /api/run.
struct RunRequest {
  std::string unit;  // a unit directory on this machine, or a stored unit's reference
  std::string prompt;
  int64_t max_tokens = 0;  // 0 or less: the backend's default
  std::string device;      // "npu", "gpu", "cpu"; empty: the unit's preference
  std::optional<double> temperature;
  // The caller runs the unit itself when this run fails (the hand-off of
  // `run`): a failed generation then leaves no run record, so that one
  // command leaves one.
  bool fallback = false;

  template <typename V>
  void Fields(V& v) {
    v("unit", unit);
    v("prompt", prompt);
    v("max_tokens", max_tokens);
    v("device", device);
    v("temperature", temperature, base::kOmitEmpty);
    v("fallback", fallback, base::kOmitEmpty);
  }
};

// The answer of one pool run.
struct RunResponse {
  std::string text;
  std::string unit;     // name:version
  std::string backend;  // "llama.cpp/server"
  std::string device;
  int64_t tokens_out = 0;
  double eval_tps = 0;
  double prompt_tps = 0;
  bool warm = false;  // the model was loaded before the run began
  std::string run_id;

  template <typename V>
  void Fields(V& v) {
    v("text", text);
    v("unit", unit);
    v("backend", backend);
    v("device", device);
    v("tokens_out", tokens_out);
    v("eval_tokens_per_sec", eval_tps);
    v("prompt_tokens_per_sec", prompt_tps);
    v("warm", warm);
    v("run_id", run_id);
  }
};

// The answer of GET /api/pool.
struct Status {
  std::vector<std::string> warm;  // "<model file> (<device>, port <n>)"; null when none
  int64_t hits = 0;
  int64_t misses = 0;
  bool available = false;

  template <typename V>
  void Fields(V& v) {
    v("warm_models", warm, base::kNullIfEmpty);
    v("warm_hits", hits);
    v("cold_loads", misses);
    v("available", available);
  }
};

class Pool {
 public:
  // The runs each warm model answers at once, each with the unit's whole
  // context; more wait their turn.
  static constexpr int kSlots = 4;

  // A pool over the home directory with a fresh llama-server backend; it
  // starts nothing.
  explicit Pool(store::Store st);
  // Stops the eviction thread and every llama-server child.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Whether the llama-server backend is available on this host.
  bool Available();

  // Answers one prompt of a unit that needs nothing but one model. Refuses
  // a unit without models, with tools, answering from documents, or choosing
  // its model among candidates; gives resolution and generation errors
  // unchanged. Records the run (also a failed generation, unless the
  // request says its caller falls back to a run of its own). `ctx` cancels resolution of the
  // manifest and the generation. Safe to call from several threads.
  base::Result<RunResponse> Run(const base::Context& ctx, const RunRequest& req);

  // The warm instances, the counters and the backend's availability.
  daemon::Status Status();

  // Starts the thread that evicts models idle for longer than `idle` (0 or
  // less: 10 minutes) every `tick`, and stops every child once `ctx` ends.
  // Returns at once; at most one per pool.
  void StartEviction(base::ContextPtr ctx, base::Duration idle,
                     base::Duration tick = std::chrono::seconds(60));

  // Stops and reaps every llama-server child.
  void Shutdown();

  engine::LlamaServer& server() { return *server_; }

 private:
  store::Store store_;
  std::shared_ptr<engine::LlamaServer> server_;
  std::mutex mu_;  // guards hits_ and miss_
  int64_t hits_ = 0;
  int64_t miss_ = 0;
  base::ContextPtr stop_;  // ends the eviction thread
  std::thread evictor_;
};

}  // namespace kelto::daemon
