#pragma once

// The studio server: one page and a JSON API on a loopback address, behind
// the request guard, a session token and a one-time code for links handed
// to other programs.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"
#include "studio/shared.h"

namespace kelto::studio {

// Told, once the server listens, the link to print (it carries the session
// token) and the link to open (it carries only the one-time code, since a
// program's command line can be read by other accounts). Its error is not
// looked at.
using OpenFn =
    std::function<base::Status(const std::string& print_link, const std::string& open_link)>;

struct ServeOptions {
  OpenFn open;  // may be empty
  // Exactly one of the two is set.
  std::string project_dir;
  std::string workspace_dir;
  std::string addr;
  store::Store store;
  // Stop when the page has gone (see Liveness).
  bool quit_when_closed = false;
  std::vector<std::string> model_dirs;
  std::string version;
  std::string hub_catalog;
  // Where what child programs print on their own goes (Shared::output).
  base::Sink* output = nullptr;
  // The clock of every time check, and how often the liveness watcher
  // looks (tests set both).
  std::function<Clock::time_point()> now;
  Clock::duration watch_every = std::chrono::seconds(2);
};

// Serves until `ctx` ends (or, with quit_when_closed, the page has gone and
// nothing is busy). Fails before serving with the loopback refusal, "give
// either a project folder or a workspace folder", "<folder> is not a
// folder", the error of creating the workspace folder or of the random
// source or of finding the executable, or "listen on <addr>: <cause>".
// Before serving nothing is written but a missing workspace folder. When it
// stops, every request's context ends, then the hub's jobs are shut down;
// it returns once the requests in flight have finished.
base::Status Serve(const base::Context& ctx, const ServeOptions& opts);

// Until `ctx` ends, looks every `every` whether the page has gone
// (Liveness::Expired at shared.now()) while neither the studio nor the
// hub is busy; then calls `stop` once and returns.
void WatchLiveness(Shared& shared, const base::Context& ctx, Clock::duration every,
                   const std::function<void()>& stop);

}  // namespace kelto::studio
