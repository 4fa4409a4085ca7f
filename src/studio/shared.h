#pragma once

// The state one running studio shares between its requests (`Shared`), the
// project folders it works on (`Project`), and the page-liveness record
// that lets a studio started from a launcher stop when its window closes.

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpd/router.h"
#include "store/store.h"

namespace kelto::studio {

using Clock = std::chrono::steady_clock;

// Whether the page is still open. Each operation takes the lock; safe from
// any thread.
class Liveness {
 public:
  static constexpr Clock::duration kFirstPing = std::chrono::seconds(180);
  static constexpr Clock::duration kSilence = std::chrono::seconds(300);
  static constexpr Clock::duration kClosing = std::chrono::seconds(8);

  void Start(Clock::time_point t);
  // The page pinged: it is open, and a closing notice before is forgotten.
  void Ping(Clock::time_point t);
  // The page said it is going away.
  void Closed(Clock::time_point t);
  // After a closing notice: more than 8 s since it; else, after a ping:
  // more than 300 s since the last; else more than 180 s since the start.
  bool Expired(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  Clock::time_point started_;
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> closing_;
  bool pinged_ = false;
};

// Work the studio runs in the background beside its requests (the hub's
// jobs): the liveness watcher leaves the studio running while it is busy,
// and the studio shuts it down before it returns.
class Background {
 public:
  virtual ~Background() = default;
  virtual bool Busy() const = 0;
  // Stops the work and waits for it, within the work's own bound.
  virtual void Shutdown() = 0;
};

struct Project;

// What every project of one running studio shares; Serve makes exactly
// one. Fields set before serving starts are not changed afterwards.
struct Shared {
  store::Store store;
  // The --model-dir values in order, then KELTOVAN_MODEL_DIRS.
  std::vector<std::string> fixed_dirs;
  // Set, by compare-and-set, while a workflow run, a model test or an app
  // run goes on; only one at a time.
  std::atomic<bool> busy{false};
  // The running executable; every child command runs it.
  std::string exe;
  // The session token: 64 lower-case hexadecimal digits.
  std::string token;
  // The workspace folder (absolute, links resolved); empty in
  // single-project mode.
  std::string ws;
  // The program's version text and the Hub catalog location (a URL or a
  // file; empty for the default).
  std::string version;
  std::string hub_catalog;
  // Where what the studio's child programs print on their own goes
  // (`ollama pull` of a Hub install; not owned); null: nowhere.
  base::Sink* output = nullptr;
  // Ends when the studio stops: work that must not outlive it (children,
  // hub jobs) derives its context from this one. Every request's own
  // context ends with it too.
  base::ContextPtr ctx;
  // The clock every time check of the studio reads (tests set another).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // The workspace projects opened so far, by name.
  std::mutex ws_mu;
  std::map<std::string, std::unique_ptr<Project>> projects;

  // Serialises writes of the studio's settings file.
  std::mutex settings_mu;

  Liveness live;

  // The hub's plans and jobs, set when its routes are added; may be null.
  std::unique_ptr<Background> hub;

  // The one-time code of the link handed to another program: 32
  // lower-case hexadecimal digits, accepted once and only strictly before
  // `code_by`.
  void SetCode(std::string code, Clock::time_point code_by);
  // The session token when `code` is the one-time code, unused and in time
  // (then it is used up); "" otherwise. The check and the use are one step.
  std::string Exchange(std::string_view code, Clock::time_point now);

 private:
  std::mutex code_mu_;
  std::string code_;
  bool code_used_ = false;
  Clock::time_point code_by_;
};

// One opened project folder.
struct Project {
  Project(Shared& shared, std::string root) : shared(shared), root(std::move(root)) {}

  Shared& shared;
  // Absolute, links resolved; empty for the root project of a workspace.
  const std::string root;
  // Serialises writes of this project's files.
  std::mutex mu;

  // The path of `elements` joined under `root`. An element that is empty,
  // ".", "..", or holds "/" or "\" fails with "invalid path element %q"; an
  // element that exists as a symbolic link fails with "<element> is a
  // symbolic link". A missing path is no error.
  base::Result<std::string> Inside(std::initializer_list<std::string_view> elements) const;
};

// A handler that works on the project of its request.
using ProjectFn = std::function<void(Project&, const httpd::HttpRequest&, httpd::HttpResponse&)>;

// The project a request works on: in single-project mode `root` itself; in
// workspace mode the project named by the header X-Studio-Project. Fails
// with "choose a project first" or "there is no project called <name>".
base::Result<Project*> Resolve(Project& root, const httpd::HttpRequest& req);

// Wraps a project handler: it runs on the project Resolve gives, and a
// failure of Resolve answers 404 with its text in the error form.
httpd::RouteFn Scoped(Project& root, ProjectFn fn);

}  // namespace kelto::studio
