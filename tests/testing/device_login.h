#pragma once

// The device sign-in stand-in (fakes/device-login) started on a free port
// of 127.0.0.1 with a script of answers; fails the calling test when it
// does not come up.

#include <string>

#include "base/file.h"
#include "platform/process.h"

namespace kelto::testing {

class DeviceLoginServer {
 public:
  // `script`: {"device": ANSWER, "token": [ANSWER, ...]} (see the stand-in).
  explicit DeviceLoginServer(const std::string& script);
  ~DeviceLoginServer();

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Host() const;
  // One line per request: "<Host> <METHOD> <path> <form body>".
  std::string Log() const;

 private:
  base::TempDir dir_;
  platform::Child child_;
  int port_ = 0;
};

}  // namespace kelto::testing
