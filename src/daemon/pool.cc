#include "daemon/pool.h"

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "hardware/hardware.h"
#include "store/resolve.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/local.h"
#include "unit/oci.h"

namespace kelto::daemon {
namespace {

constexpr auto kDefaultIdle = std::chrono::minutes(10);

}  // namespace

base::Result<StoredUnit> ResolveStored(const store::Store& st, const std::string& ref) {
  KELTO_TRY_ASSIGN(unit::Resolved found, unit::Resolve(*base::Context::Background(), st, ref));
  return StoredUnit{std::move(found.manifest), std::move(found.image)};
}

base::Result<manifest::Manifest> ResolveManifest(const store::Store& st, const std::string& unit) {
  if (base::IsDir(unit)) return manifest::Load(unit);
  KELTO_TRY_ASSIGN(StoredUnit stored, ResolveStored(st, unit));
  return std::move(stored.manifest);
}

engine::Request PromptRequest(const manifest::Manifest& m, const std::string& model_path,
                              const std::string& model_ref, const std::string& prompt,
                              int64_t max_tokens, double temperature, const std::string& device) {
  engine::Request gen;
  gen.model_path = model_path;
  gen.prompt = prompt;
  gen.system = m.entrypoint.system_prompt;
  gen.max_tokens = max_tokens;
  gen.temperature = temperature;
  gen.context = m.models.empty() ? 0 : m.models.front().context;
  gen.device = device;
  gen.model_ref = model_ref;
  gen.chat = m.entrypoint.type == "chat";
  return gen;
}

Pool::Pool(store::Store st) : store_(std::move(st)) {}

Pool::~Pool() {
  if (stop_) stop_->Cancel();
  if (evictor_.joinable()) evictor_.join();
  server_.Shutdown();
}

bool Pool::Available() { return server_.Probe().available; }

base::Result<RunResponse> Pool::Run(const base::Context& ctx, const RunRequest& req) {
  KELTO_TRY_ASSIGN(manifest::Manifest m, ResolveManifest(store_, req.unit));
  const std::string ref = m.Ref();
  if (m.models.empty()) return base::Errorf("unit {} declares no models", ref);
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
  const manifest::Model& model = m.models.front();
  // The weights may be downloaded; a client that goes away does not stop
  // the download half way.
  KELTO_TRY_ASSIGN(
      store::ResolvedModel weights,
      store::ResolveContext(store_, *base::Context::Background(), model.source, model.sha256));

  hardware::Report report = hardware::Detect();
  std::vector<std::string> prefer;
  if (!req.device.empty()) {
    prefer = {req.device};
  } else {
    prefer.assign(m.hardware.prefer.begin(), m.hardware.prefer.end());
  }
  // The backend is probed afresh, and only when a preference other than
  // the CPU depends on what it can drive: the probe starts the server
  // executable twice.
  std::optional<engine::Capability> cap;
  std::string device = "cpu";
  for (const std::string& want : prefer) {
    if (!report.Has(want)) continue;
    if (want == "cpu") break;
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

  store::RunRecord record;
  auto id = store_.NewRunID(m.name);
  record.id = id ? *id : store::PlainRunID(m.name, base::Time::Now());
  record.unit = ref;
  record.started = base::Time::Now().Local();
  record.device = device;
  record.backend = server_.Name();

  const engine::Request gen = PromptRequest(
      m, weights.path, model.source, req.prompt, req.max_tokens,
      req.temperature.value_or(model.temperature.value_or(manifest::kDefaultTemperature)), device);
  auto result = server_.Generate(ctx, gen);

  record.ended = base::Time::Now().Local();
  if (!result) {
    record.error = result.error().message();
    record.exit_code = 1;
    (void)store_.SaveRun(record);
    return base::Unexpected(result.error());
  }
  record.tokens_out = result->tokens_out;
  record.tok_per_sec = result->eval_tps;
  (void)store_.SaveRun(record);
  (void)base::WriteFile(store_.LogPath(record.id), result->text, 0600);

  RunResponse out;
  out.text = result->text;
  out.unit = ref;
  out.backend = result->backend;
  out.device = result->device;
  out.tokens_out = result->tokens_out;
  out.eval_tps = result->eval_tps;
  out.prompt_tps = result->prompt_tps;
  out.warm = warm;
  out.run_id = record.id;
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
