#include "testing/registry_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/path.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::testing {
namespace {

base::TempDir MakeDir(const char* prefix) {
  auto d = base::TempDir::Make(prefix);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    std::abort();
  }
  return std::move(*d);
}

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string Read(const std::string& path) {
  auto text = base::ReadRegularFile(path, 64 << 20);
  return text ? *text : std::string();
}

}  // namespace

bool WaitForHTTP(int port, platform::Child& child) {
  for (int i = 0; i < 200; ++i) {
    if (child.TryWait()) return false;
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto r = c.Get("/v2/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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
    run.argv = {*htpasswd, "-Bbn", user, password};
    auto out = platform::Run(*base::Context::Background(), run);
    if (!out || !out->status.Success()) {
      ADD_FAILURE() << "htpasswd failed";
      return;
    }
    WriteTestFile(dir_.path() + "/htpasswd", out->out);
    auth = "auth:\n  htpasswd:\n    realm: kelto-test\n    path: " + dir_.path() + "/htpasswd\n";
  }
  // A port picked here may be taken before the registry binds it: try a few.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    int port = FreePort();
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
    child_ = std::move(*child);
    if (WaitForHTTP(port, child_))
      port_ = port;
    else
      child_.Kill();
  }
  if (port_ == 0) ADD_FAILURE() << "docker-registry did not start:\n" << Log();
}

DockerRegistry::~DockerRegistry() {
  if (child_.running()) {
    child_.Kill();
    (void)child_.Wait();
  }
}

std::string DockerRegistry::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string DockerRegistry::Log() const { return Read(dir_.path() + "/registry.log"); }

TokenService::TokenService(const std::string& upstream, const std::string& user,
                           const std::string& password, bool redirect_blobs)
    : dir_(MakeDir("kelto-token-")) {
  std::string ports = dir_.path() + "/ports";
  platform::SpawnOptions opts;
  opts.argv = {FakesDir() + "/registry-auth", "http://" + upstream};
  std::vector<std::string> env = base::Environ();
  env.push_back("KELTO_FAKE_PORT_FILE=" + ports);
  env.push_back("KELTO_FAKE_LOG=" + dir_.path() + "/requests.log");
  env.push_back("KELTO_FAKE_USER=" + user);
  env.push_back("KELTO_FAKE_PASSWORD=" + password);
  env.push_back("KELTO_FAKE_DROP_FILE=" + dir_.path() + "/drop");
  env.push_back(std::string("KELTO_FAKE_REDIRECT_BLOBS=") + (redirect_blobs ? "1" : "0"));
  opts.env = env;
  opts.err_file = dir_.path() + "/stderr";
  opts.out = platform::Stdio::kNull;
  auto child = platform::Spawn(opts);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return;
  }
  child_ = std::move(*child);
  for (int i = 0; i < 200 && !base::Exists(ports); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto fields = base::Fields(Read(ports));
  if (fields.size() == 2) {
    port_ = static_cast<int>(base::ParseInt(fields[0]).value_or(0));
    store_port_ = static_cast<int>(base::ParseInt(fields[1]).value_or(0));
  }
  if (port_ == 0) ADD_FAILURE() << "registry-auth did not start: " << Read(dir_.path() + "/stderr");
}

TokenService::~TokenService() {
  if (child_.running()) {
    child_.Kill();
    (void)child_.Wait();
  }
}

std::string TokenService::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TokenService::Log() const { return Read(dir_.path() + "/requests.log"); }
void TokenService::Drop(const std::string& digest) {
  WriteTestFile(dir_.path() + "/drop", digest + "\n");
}
void TokenService::Restore() { (void)base::RemoveAll(dir_.path() + "/drop"); }

}  // namespace kelto::testing
