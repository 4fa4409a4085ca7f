#pragma once

// The local HTTP API: the console page and a small JSON API over the home
// directory (hardware and backends, stored units, install plans and their
// approval, run history) and, when a warm-model pool is given, runs on the
// pool and its status. Every request passes ProtectExcept first (see
// httpd/guard.h); installing is also refused to a peer not on this machine.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_fwd.h"
#include "daemon/pool.h"
#include "httpd/httpd.h"
#include "store/store.h"

namespace kelto::server {

// Told, once the server listens, the address it is bound to and the token
// it wrote to daemon.token.
using ListeningFn = std::function<void(const std::string& address, const std::string& token)>;

// Serves the API on the loopback `address` until `ctx` ends; `pool` may be
// null (then there is no run or pool route). What the installs it carries
// out print on their own (`ollama pull`) goes to `output` (not owned;
// null: nowhere). Fails before serving with the
// loopback refusal, "create API token: <cause>" or "listen on <address>:
// <cause>"; gives nothing after a shutdown.
base::Status Serve(const base::Context& ctx, const store::Store& st, const std::string& address,
                   daemon::Pool* pool, const ListeningFn& listening, base::Sink* output = nullptr);

// The console page.
extern const std::string_view kConsolePage;

}  // namespace kelto::server
