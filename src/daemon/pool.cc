#include "daemon/pool.h"

#include "runpath/agent.h"
#include "runpath/record.h"
#include "runpath/unit.h"

namespace kelto::daemon {
namespace {

constexpr auto kDefaultIdle = std::chrono::minutes(10);

}  // namespace

Pool::Pool(store::Store st)
    : store_(std::move(st)), server_(std::make_shared<engine::LlamaServer>()) {
  server_->set_parallel(kSlots);
}

Pool::~Pool() {
  if (stop_) stop_->Cancel();
  if (evictor_.joinable()) evictor_.join();
  server_->Shutdown();
}

bool Pool::Available() { return server_->Probe().available; }

base::Result<RunResponse> Pool::Run(const base::Context& ctx, const RunRequest& req) {
  KELTO_TRY_ASSIGN(manifest::Manifest m, runpath::ReadManifest(ctx, store_, req.unit));
  const std::string ref = m.Ref();
  KELTO_TRY_ASSIGN(manifest::Model model, runpath::FirstModel(m));
  if (!m.tools.empty()) {
    return base::Errorf(
        "unit {} declares {} tool(s); the warm-model daemon cannot carry tool calls yet \u2014 run "
        "it directly with `kelto run --no-daemon`",
        ref, m.tools.size());
  }
  if (m.Declares("documents")) {
    return base::Errorf(
        "unit {} answers from documents; ask it with `kelto docs ask <collection> <question> --app "
        "{}`",
        ref, ref);
  }
  // Choosing among candidates takes measurements, which are not the pool's
  // to make; without this refusal the entry's empty source would be taken
  // for the working folder.
  if (model.Auto()) {
    return base::Errorf(
        "unit {} selects its model from candidates, which the warm-model daemon does not measure "
        "\u2014 run it directly with `kelto run --no-daemon`",
        ref);
  }
  // The unit is opened as a run opens it, on the pool's server: the weights
  // its first entry names (downloaded under a context that is never
  // cancelled, so that a client that goes away does not stop a download
  // half way) and the device class the run path's rules choose for the
  // request's device, else the unit's preference.
  KELTO_TRY_ASSIGN(runpath::Agent agent,
                   runpath::OpenAgent(*base::Context::Background(), store_, {.manifest = m},
                                      {.weights = runpath::WeightsChoice::kOwn,
                                       .backend_choice = runpath::BackendChoice::kRun,
                                       .device = req.device,
                                       .backends = {server_}}));
  const std::string& device = agent.device();

  const bool warm = server_->IsWarm(agent.model().path, device);
  {
    std::lock_guard lock(mu_);
    ++(warm ? hits_ : miss_);
  }

  runpath::RunRecorder recorder(store_, m, server_->Name(), device);
  auto result = agent.Generate(
      ctx, *server_,
      agent.Prompt(
          req.prompt, req.max_tokens,
          req.temperature.value_or(model.temperature.value_or(manifest::kDefaultTemperature))));
  if (!result) {
    if (req.fallback) {
      recorder.Discard();
    } else {
      (void)recorder.Finish(0, 0, &result.error());
    }
    return base::Unexpected(result.error());
  }
  (void)recorder.Finish(result->tokens_out, result->eval_tps, nullptr);
  recorder.KeepLog(result->text);

  RunResponse out;
  out.text = result->text;
  out.unit = ref;
  out.backend = result->backend;
  out.device = result->device;
  out.tokens_out = result->tokens_out;
  out.eval_tps = result->eval_tps;
  out.prompt_tps = result->prompt_tps;
  out.warm = warm;
  out.run_id = recorder.id();
  return out;
}

daemon::Status Pool::Status() {
  std::lock_guard lock(mu_);
  daemon::Status s;
  s.warm = server_->Warm();
  s.available = server_->Probe().available;
  s.hits = hits_;
  s.misses = miss_;
  return s;
}

void Pool::StartEviction(base::ContextPtr ctx, base::Duration idle, base::Duration tick) {
  if (idle <= base::Duration(0)) idle = kDefaultIdle;
  if (evictor_.joinable()) return;
  stop_ = ctx->WithCancel();
  evictor_ = std::thread([this, ctx = stop_, idle, tick] {
    while (!ctx->WaitFor(tick)) server_->EvictIdle(idle);
    server_->Shutdown();
  });
}

void Pool::Shutdown() { server_->Shutdown(); }

}  // namespace kelto::daemon
