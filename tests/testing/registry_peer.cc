#include "testing/registry_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/loopback_server.h"
#include "testing/testing.h"

namespace kelto::testing {
namespace {

// A TempDir failure records the error and aborts, since every peer needs its directory before
// anything else.
base::TempDir MakeDir(const char* prefix) {
  auto d = base::TempDir::Make(prefix);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    std::abort();
  }
  return std::move(*d);
}

std::string Read(const std::string& path) {
  // Reads at most 64 MiB (64 << 20); a missing or unreadable file reads as empty text.
  auto text = base::ReadRegularFile(path, 64 << 20);
  return text ? *text : std::string();
}

// Checks running() first, so a child already stopped, as after FleetService::Stop, is not killed
// again.
void Stop(platform::Child& child) {
  if (child.running()) {
    child.Kill();
    (void)child.Wait();
  }
}

// Starts a stand-in of tests/fakes that writes its ports to
// KELTO_FAKE_PORT_FILE and logs each request to KELTO_FAKE_LOG, both in
// `dir` (requests.log), with `env` on top of ours; gives the ports, or none
// after failing the test.
std::vector<int> StartStandIn(const std::string& dir, std::vector<std::string> argv,
                              const std::vector<std::string>& env, platform::Child* child) {
  const std::string port_file = dir + "/ports";
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  std::vector<std::string> all = base::Environ();
  all.push_back("KELTO_FAKE_PORT_FILE=" + port_file);
  all.push_back("KELTO_FAKE_LOG=" + dir + "/requests.log");
  // The caller's `env` goes last, after the inherited environment and the two KELTO_FAKE_ paths.
  all.insert(all.end(), env.begin(), env.end());
  opts.env = all;
  opts.err_file = dir + "/stderr";
  opts.out = platform::Stdio::kNull;
  auto started = platform::Spawn(opts);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return {};
  }
  *child = std::move(*started);
  WaitUntil([&] { return base::Exists(port_file); });
  std::vector<int> ports;
  for (const auto& f : base::Fields(Read(port_file)))
    ports.push_back(static_cast<int>(base::ParseInt(f).value_or(0)));
  if (ports.empty() || ports[0] == 0) {
    ADD_FAILURE() << opts.argv[0] << " did not start: " << Read(dir + "/stderr");
    return {};
  }
  return ports;
}

}  // namespace

// Each try is a GET of /v2/ with a 200 ms connect timeout; once TryWait sees the child exit, the
// wait ends with up still false.
bool WaitForHTTP(int port, platform::Child& child) {
  // Ends early should the registry die before it answers.
  bool up = false;
  WaitUntil([&] {
    if (child.TryWait()) return true;
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::milliseconds(200));
    up = static_cast<bool>(c.Get("/v2/"));
    return up;
  });
  return up;
}

DockerRegistry::DockerRegistry(const std::string& user, const std::string& password)
    : dir_(MakeDir("kelto-registry-")) {
  auto bin = platform::LookPath("docker-registry");
  if (!bin) {
    ADD_FAILURE() << "docker-registry is needed (Debian package docker-registry)";
    return;
  }
  std::string auth;
  if (!user.empty()) {
    auto htpasswd = platform::LookPath("htpasswd");
    if (!htpasswd) {
      ADD_FAILURE() << "htpasswd is needed (Debian package apache2-utils)";
      return;
    }
    platform::SpawnOptions run;
    // -Bbn prints a bcrypt entry for the user and the password given on the command line to
    // stdout, which becomes the htpasswd file.
    run.argv = {*htpasswd, "-Bbn", user, password};
    auto out = RunCaptured(run);
    if (!out || !out->status.Success()) {
      ADD_FAILURE() << "htpasswd failed";
      return;
    }
    WriteTestFile(dir_.path() + "/htpasswd", out->out);
    auth = "auth:\n  htpasswd:\n    realm: kelto-test\n    path: " + dir_.path() + "/htpasswd\n";
  }
  // A port picked here may be taken before the registry binds it: try a few.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    // Each attempt takes a new port and rewrites config.yml, so a retry serves on a different
    // address.
    auto free = platform::FreeLoopbackPort();
    if (!free) {
      ADD_FAILURE() << free.error().message();
      return;
    }
    int port = *free;
    std::string config =
        "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
        "    rootdirectory: " +
        dir_.path() +
        "/data\n  delete:\n    enabled: true\n"
        "http:\n  addr: 127.0.0.1:" +
        std::to_string(port) + "\n" + auth;
    WriteTestFile(dir_.path() + "/config.yml", config);
    platform::SpawnOptions opts;
    opts.argv = {*bin, "serve", dir_.path() + "/config.yml"};
    opts.out_file = dir_.path() + "/registry.log";
    opts.err_to_out = true;
    auto child = platform::Spawn(opts);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    // Assigned before the check so WaitForHTTP and Log watch this attempt's process.
    child_ = std::move(*child);
    // Another test's registry may answer on a port this one failed to bind:
    // ours must still run and say it listens there.
    if (WaitForHTTP(port, child_) && !child_.TryWait() &&
        Log().find("listening on 127.0.0.1:" + std::to_string(port)) != std::string::npos)
      port_ = port;
    else
      child_.Kill();
  }
  // After five failed attempts port_ is still 0, so ok() is false.
  if (port_ == 0) ADD_FAILURE() << "docker-registry did not start:\n" << Log();
}

DockerRegistry::~DockerRegistry() { Stop(child_); }

std::string DockerRegistry::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string DockerRegistry::Log() const { return Read(dir_.path() + "/registry.log"); }

TokenService::TokenService(const std::string& upstream, const std::string& user,
                           const std::string& password, bool redirect_blobs)
    : dir_(MakeDir("kelto-token-")) {
  // registry-auth gets the upstream URL as its argument; each marker path goes in through the
  // environment, and the files appear only when Drop, Misname, Tamper or Stall write them.
  auto ports =
      StartStandIn(dir_.path(), {FakesDir() + "/registry-auth", "http://" + upstream},
                   {"KELTO_FAKE_USER=" + user, "KELTO_FAKE_PASSWORD=" + password,
                    "KELTO_FAKE_DROP_FILE=" + dir_.path() + "/drop",
                    "KELTO_FAKE_MISNAME_FILE=" + dir_.path() + "/misname",
                    "KELTO_FAKE_TAMPER_FILE=" + dir_.path() + "/tamper",
                    "KELTO_FAKE_STALL_FILE=" + dir_.path() + "/stall",
                    std::string("KELTO_FAKE_REDIRECT_BLOBS=") + (redirect_blobs ? "1" : "0")},
                   &child_);
  // Exactly two ports are expected, the registry side first and the blob store second; any other
  // count leaves both 0, so ok() is false.
  if (ports.size() == 2) {
    port_ = ports[0];
    store_port_ = ports[1];
  }
}

TokenService::~TokenService() { Stop(child_); }

std::string TokenService::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TokenService::Log() const { return Read(dir_.path() + "/requests.log"); }
void TokenService::Drop(const std::string& digest) {
  WriteTestFile(dir_.path() + "/drop", digest + "\n");
}
void TokenService::Misname(const std::string& digest) {
  WriteTestFile(dir_.path() + "/misname", digest + "\n");
}
void TokenService::Tamper(const std::string& digest) {
  WriteTestFile(dir_.path() + "/tamper", digest + "\n");
}
// stall.held is removed first so Holding() reports only a hold that began after this call.
void TokenService::Stall() {
  (void)base::RemoveAll(dir_.path() + "/stall.held");
  WriteTestFile(dir_.path() + "/stall", "");
}
bool TokenService::Holding() const { return base::Exists(dir_.path() + "/stall.held"); }
// Removes all five marker files; results are discarded, so absent ones do not matter.
void TokenService::Restore() {
  (void)base::RemoveAll(dir_.path() + "/stall");
  (void)base::RemoveAll(dir_.path() + "/stall.held");
  (void)base::RemoveAll(dir_.path() + "/drop");
  (void)base::RemoveAll(dir_.path() + "/misname");
  (void)base::RemoveAll(dir_.path() + "/tamper");
}

FleetService::FleetService(const std::string& upstream, const std::string& password)
    : dir_(MakeDir("kelto-fleet-service-")) {
  auto ports = StartStandIn(dir_.path(), {FakesDir() + "/fleet-service", "http://" + upstream},
                            {"KELTO_FAKE_FLEET_PASSWORD=" + password}, &child_);
  if (ports.size() == 1) port_ = ports[0];
}

FleetService::~FleetService() { Stop(); }

std::string FleetService::Host() const { return "127.0.0.1:" + std::to_string(port_); }

// No answer or a status outside 2xx fails the test and gives "", which looks like an empty body to
// the caller.
std::string FleetService::Control(const std::string& what, const std::string& body) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/_test/" + what, body, "application/json");
  if (!r || r->status / 100 != 2) {
    ADD_FAILURE() << "fleet-service control " << what << " failed: " << (r ? r->body : "no answer");
    return "";
  }
  return r->body;
}

std::string FleetService::Log() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/_test/log");
  return r ? r->body : std::string();
}

namespace {

// The count a GET of the stand-in's control `path` answers; -1 when none.
int ControlCount(int port, const char* path) {
  // A body that is not JSON, not an object, or lacks "count" gives -1, the same as no answer.
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  if (!r) return -1;
  auto doc = base::ParseJSON(r->body);
  return doc && doc->is_object() ? doc->value("count", -1) : -1;
}

}  // namespace

int FleetService::Untyped() const { return ControlCount(port_, "/_test/untyped"); }

int FleetService::Reported() const { return ControlCount(port_, "/_test/reported"); }

std::string FleetService::LastBody() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/_test/last-body");
  return r ? r->body : std::string();
}

void FleetService::Stop() { kelto::testing::Stop(child_); }

// Shared by the server's handler and the test's thread: mu guards log and next_token, which Handle
// changes, and Log reads log under it.
struct DeviceLoginServer::State {
  mutable std::mutex mu;
  base::Json script;
  size_t next_token = 0;
  std::string log;
  // Last, so that it stops serving before the rest goes.
  LoopbackServer<> server;

  std::string WithPort(std::string text) const {
    for (size_t at; (at = text.find("$PORT")) != std::string::npos;)
      text.replace(at, 5, std::to_string(server.port()));
    return text;
  }
  void Answer(const base::Json& a, httplib::Response& res) const {
    res.status = a.value("status", 200);
    std::string body = WithPort(a.value("body", ""));
    // Only the first "$PAD" is replaced: pad 3 turns {"a":"$PAD"} into {"a":"xxx"}. Padding
    // follows WithPort, so the run of x is never scanned.
    if (size_t at = body.find("$PAD"); at != std::string::npos)
      body.replace(at, 4, std::string(a.value("pad", size_t{0}), 'x'));
    if (a.contains("location"))
      res.set_header("Location", WithPort(a["location"].get<std::string>()));
    res.set_content(body, "application/json");
  }
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    log += req.get_header_value("Host") + " " + req.method + " " + req.path + " " + req.body + "\n";
    if (req.method == "POST" && req.path == "/oauth/device/code")
      return Answer(script["device"], res);
    if (req.method == "POST" && req.path == "/oauth/token") {
      const base::Json& answers = script["token"];
      if (answers.empty()) {
        res.status = 500;
        return;
      }
      // next_token grows on each call but the index stops at the last answer: with two answers,
      // calls use 0, then 1, then 1 again.
      return Answer(answers[std::min(next_token++, answers.size() - 1)], res);
    }
    res.status = 404;
  }
};

// When the script is not a JSON object the handlers are never registered and the server is never
// started.
DeviceLoginServer::DeviceLoginServer(const std::string& script)
    : state_(std::make_unique<State>()) {
  auto parsed = base::ParseJSON(script);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "device sign-in script is not a JSON object: " << script;
    return;
  }
  state_->script = std::move(*parsed);
  // Captures a plain State pointer; the server that calls the handler lives inside the same State,
  // so the pointer outlives every call.
  auto handle = [state = state_.get()](const httplib::Request& req, httplib::Response& res) {
    state->Handle(req, res);
  };
  // ".*" routes every GET and POST path to Handle, which answers 404 itself for anything
  // unscripted.
  state_->server.server().Get(".*", handle);
  state_->server.server().Post(".*", handle);
  state_->server.Start();
}

DeviceLoginServer::~DeviceLoginServer() = default;

bool DeviceLoginServer::ok() const { return state_->server.port() > 0; }
std::string DeviceLoginServer::Host() const {
  return "127.0.0.1:" + std::to_string(state_->server.port());
}
std::string DeviceLoginServer::Log() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->log;
}

}  // namespace kelto::testing
