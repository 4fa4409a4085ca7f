// The serve command: the local web console and API, with a pool of warm
// models that `kelto run` hands its simple requests to while it runs.

#include "server/serve.h"

#include <fmt/format.h>

#include <memory>

#include "base/duration.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "daemon/pool.h"
#include "store/store.h"

namespace kelto::cmd {
namespace {

constexpr StringFlag kServeAddrFlag{"--addr", "listen address", "127.0.0.1:7717"};
constexpr StringFlag kIdleTimeoutFlag{"--idle-timeout", "release a model after this long unused",
                                      "10m0s"};
constexpr BoolFlag kNoWarmFlag{"--no-warm", "console only; do not keep models in memory"};

base::Status ServeConsole(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  auto idle = base::ParseDuration(inv.Get(kIdleTimeoutFlag));
  if (!idle) return base::Wrap(idle.error(), "--idle-timeout");

  std::unique_ptr<daemon::Pool> pool;
  if (!inv.Get(kNoWarmFlag)) {
    pool = std::make_unique<daemon::Pool>(st);
    if (pool->Available()) {
      // Eviction stops every child once the signal ends the context.
      pool->StartEviction(inv.ctx().WithCancel(), *idle);
      KELTO_TRY(inv.Write(fmt::format("Warm-model daemon active (idle timeout {})\n",
                                      base::FormatDuration(*idle))));
    } else {
      pool.reset();
      KELTO_TRY(
          inv.Write("Warm models unavailable: llama-server not found \u2014 console only.\n"));
    }
  }
  base::Status served = server::Serve(
      inv.ctx(), st, inv.Get(kServeAddrFlag), pool.get(),
      [&inv](const std::string& address, const std::string& token) {
        (void)inv.Write(
            fmt::format("KeltoVan console \u2192 http://{}/#token={}\n", address, token));
      },
      &inv.err());
  if (pool) pool->Shutdown();
  return served;
}

constexpr Flag kServeConsoleFlags[] = {
    kServeAddrFlag,
    kIdleTimeoutFlag,
    kNoWarmFlag,
};

}  // namespace

extern const Command kServeCmd{
    .use = "serve",
    .short_help = "Start the console and warm-model daemon",
    .long_help =
        "Serve runs the local web console and, unless --no-warm is given, an\n"
        "inference daemon that keeps models resident in memory.\n\n"
        "While it is running, `kelto run` routes through it automatically and skips\n"
        "the model load on every repeat run. Stop it and everything still works \u2014\n"
        "the CLI just falls back to loading per run.",
    .flags = kServeConsoleFlags,
    .run = ServeConsole,
    // Interrupt and terminate stop the server; its models go with it.
    .signals = Signals::kStop,
};

}  // namespace kelto::cmd
