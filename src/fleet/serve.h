#pragma once

// `fleet serve`: the host's active release answering local applications as
// an OpenAI-compatible endpoint on a loopback address (GET /v1/models, POST
// /v1/chat/completions, the serve-mode API key as bearer token), while the
// update cycle runs every interval. Its engine answers kServeSlots requests
// at once, each with the release's whole context; more wait their turn.
// A new release is tested beside the loaded one when the host's memory
// holds both, else with the loaded one unloaded, which is loaded again
// once the test is over; while none is loaded, requests get 503 with
// Retry-After. A new release that fails here without a finding about it
// (its engine does not start, a secret is missing) is tried again after
// the interval, then twice as long after each failure for the same cause,
// up to an hour, so that it does not take serving down every cycle.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "fleet/client.h"
#include "fleet/native.h"

namespace kelto::fleet {

// The requests the served release's engine answers at once.
inline constexpr int kServeSlots = 4;

struct ServeOptions {
  std::string addr;                                   // the loopback listen address
  base::Duration interval{std::chrono::seconds(30)};  // between update cycles
  base::Duration timeout{std::chrono::minutes(10)};   // for one download and test
  Control* control = nullptr;                         // the service to check in with
  std::function<void(std::string_view line)> logf;    // one line at a time; never the key

  std::string home;   // the host's home
  PrepareFn prepare;  // empty: NativePrepare(home)
  HostPlatform platform = HostPlatform::Current();
  CgroupFiles cgroup;  // where the memory limit is read
  // Told the address the server listens on, once it does.
  std::function<void(const std::string& address)> listening;
};

// Serves until `ctx` ends. Fails first with the loopback refusal
// (httpd::RequireLoopback) for an address that is not a loopback one, then
// with the host lock's refusal; then with the errors of reading the API key
// and of listening.
base::Status Serve(const base::Context& ctx, const ServeOptions& options);

}  // namespace kelto::fleet
