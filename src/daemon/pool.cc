#include "daemon/pool.h"

#include <algorithm>

#include "base/strings.h"
#include "hardware/hardware.h"
#include "runpath/choice.h"
#include "runpath/record.h"
#include "runpath/request.h"
#include "runpath/unit.h"

namespace kelto::daemon {
namespace {

constexpr auto kDefaultIdle = std::chrono::minutes(10);

}  // namespace

Pool::Pool(store::Store st) : store_(std::move(st)) { server_.set_parallel(kSlots); }

Pool::~Pool() {
  if (stop_) stop_->Cancel();
  if (evictor_.joinable()) evictor_.join();
  server_.Shutdown();
}

bool Pool::Available() { return server_.Probe().available; }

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
  // The weights may be downloaded; a client that goes away does not stop
  // the download half way.
  KELTO_TRY_ASSIGN(store::ResolvedModel weights,
                   runpath::Weights(*base::Context::Background(), store_, {}, model));

  // The host is detected and the backend probed afresh, and only when a
  // preference other than the CPU, which every host has, depends on them:
  // the probe starts the server executable twice, and detection looks for
  // GPU tools on the PATH.
  std::optional<hardware::Report> report;
  std::optional<engine::Capability> cap;
  std::string device = "cpu";
  for (const std::string& want : runpath::Preference(m, req.device)) {
    if (want == "cpu") break;
    if (!report) report = hardware::Detect();
    if (!report->Has(want)) continue;
    if (!cap) cap = server_.Probe();
    if (std::find(cap->devices.begin(), cap->devices.end(), want) != cap->devices.end()) {
      device = want;
      break;
    }
  }

  const bool warm = server_.IsWarm(weights.path, device);
  {
    std::lock_guard lock(mu_);
    ++(warm ? hits_ : miss_);
  }

  runpath::RunRecorder recorder(store_, m, server_.Name(), device);
  const engine::Request gen = runpath::PromptRequest(
      m, weights.path, model.source, req.prompt, req.max_tokens,
      req.temperature.value_or(model.temperature.value_or(manifest::kDefaultTemperature)), device);
  auto result = server_.Generate(ctx, gen);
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
  s.warm = server_.Warm();
  s.available = server_.Probe().available;
  s.hits = hits_;
  s.misses = miss_;
  return s;
}

void Pool::StartEviction(base::ContextPtr ctx, base::Duration idle, base::Duration tick) {
  if (idle <= base::Duration(0)) idle = kDefaultIdle;
  if (evictor_.joinable()) return;
  stop_ = ctx->WithCancel();
  evictor_ = std::thread([this, ctx = stop_, idle, tick] {
    while (!ctx->WaitFor(tick)) server_.EvictIdle(idle);
    server_.Shutdown();
  });
}

void Pool::Shutdown() { server_.Shutdown(); }

}  // namespace kelto::daemon
