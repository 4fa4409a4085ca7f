/*
 * Runs the device-login program from FakesDir() as a child process that plays the given JSON
 * script, and gives the loopback address it listens on and the log of requests it received. The
 * constructor writes the script into a new temp folder, starts the child with the port-file and
 * log paths in its environment, then waits for the port file. The destructor kills the child if it
 * is still running.
 */
#include "testing/device_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace kelto::testing {
namespace {

// A missing file, one that is not regular, or one over 64 MiB all give "".
std::string ReadIfAny(const std::string& path) {
  auto text = base::ReadRegularFile(path, 64 << 20);
  return text ? *text : std::string();
}

}  // namespace

DeviceLoginServer::DeviceLoginServer(const std::string& script)
    : dir_(std::move(*base::TempDir::Make("kelto-device-login-"))) {
  WriteTestFile(dir_.path() + "/script.json", script);
  const std::string port_file = dir_.path() + "/port";
  platform::SpawnOptions opts;
  opts.argv = {FakesDir() + "/device-login", dir_.path() + "/script.json"};
  std::vector<std::string> env = base::Environ();
  env.push_back("KELTO_FAKE_PORT_FILE=" + port_file);
  env.push_back("KELTO_FAKE_LOG=" + dir_.path() + "/requests.log");
  opts.env = env;
  opts.out = platform::Stdio::kNull;
  opts.err_file = dir_.path() + "/stderr";
  auto child = platform::Spawn(opts);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return;
  }
  child_ = std::move(*child);
  // Waits up to 200 × 10 ms, about 2 s, for the child to write its port.
  for (int i = 0; i < 200 && !base::Exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  port_ = static_cast<int>(base::ParseInt(base::TrimSpace(ReadIfAny(port_file))).value_or(0));
  if (port_ == 0)
    ADD_FAILURE() << "device-login did not start: " << ReadIfAny(dir_.path() + "/stderr");
}

// Kills only a running child and reaps it so no process outlives the test.
DeviceLoginServer::~DeviceLoginServer() {
  if (child_.running()) {
    child_.Kill();
    (void)child_.Wait();
  }
}

std::string DeviceLoginServer::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string DeviceLoginServer::Log() const { return ReadIfAny(dir_.path() + "/requests.log"); }

}  // namespace kelto::testing
