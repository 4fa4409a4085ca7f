#pragma once

// The registry peers of the push and pull tests: Debian's docker-registry
// started with a config of its own on 127.0.0.1 and a free port (never the
// package's service), optionally behind htpasswd logins, and the
// token-service stand-in (fakes/registry-auth) in front of one, and an
// in-process stand-in for a registry's device sign-in. Each fails the
// calling test when its program is missing or does not come up.

#include <memory>
#include <string>

#include "base/file.h"
#include "platform/process.h"

namespace kelto::testing {

class DockerRegistry {
 public:
  // `user`/`password` not empty: logins are required (htpasswd -B).
  explicit DockerRegistry(const std::string& user = "", const std::string& password = "");
  ~DockerRegistry();

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Host() const;
  // What the registry logged so far (its access log lines included).
  std::string Log() const;

 private:
  base::TempDir dir_;
  platform::Child child_;
  int port_ = 0;
};

class TokenService {
 public:
  // In front of `upstream` ("127.0.0.1:<port>"); tokens need the login
  // `user`/`password` when `user` is not empty; blob downloads are
  // redirected to a second listener when `redirect_blobs`.
  TokenService(const std::string& upstream, const std::string& user, const std::string& password,
               bool redirect_blobs);
  ~TokenService();

  bool ok() const { return port_ > 0; }
  // "127.0.0.1:<port>" of the registry side.
  std::string Host() const;
  int store_port() const { return store_port_; }
  // One line per request: "<Host> <METHOD> <path> <-|basic:user|bearer>".
  std::string Log() const;
  // From now on, GETs of the blob `digest` fail with 500 (a blob lost
  // mid-pull), until Restore.
  void Drop(const std::string& digest);
  // From now on, manifest answers name `digest` as theirs, until Restore.
  void Misname(const std::string& digest);
  // From now on, GET answers for the blob or manifest `digest` arrive with
  // their last byte changed, same length, until Restore.
  void Tamper(const std::string& digest);
  // From now on, answers to blob GETs of 1 MiB or more send their first
  // half and then wait, until Restore (a transfer that hangs mid-blob).
  void Stall();
  // Whether an answer has sent its first half and now waits, since Stall.
  bool Holding() const;
  void Restore();

 private:
  base::TempDir dir_;
  platform::Child child_;
  int port_ = 0;
  int store_port_ = 0;
};

// The fleet control service stand-in (fakes/fleet-service) in front of a
// registry, with the operator password `password` (user "fleet").
class FleetService {
 public:
  FleetService(const std::string& upstream, const std::string& password);
  ~FleetService();

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Host() const;
  // Sends `body` (JSON) to a test control, "/_test/<what>", and gives the
  // answer's body; fails the test when the stand-in does not answer 2xx.
  std::string Control(const std::string& what, const std::string& body);
  // One line per request: "<METHOD> <target> <-|basic:user|bearer>".
  std::string Log() const;
  // Requests to /v1/ that came without "Content-Type: application/json".
  int Untyped() const;
  // Check-ins that carried a report.
  int Reported() const;
  // The body of the last request to /v1/, byte for byte.
  std::string LastBody() const;
  // Stops the stand-in (it cannot be started again).
  void Stop();

 private:
  base::TempDir dir_;
  platform::Child child_;
  int port_ = 0;
};

// A registry's device sign-in endpoints (RFC 8628) on 127.0.0.1 and a free
// port, served by this process and answering from a script, the JSON text
// {"device": ANSWER, "token": [ANSWER, ...]}: the answer to every POST
// /oauth/device/code, and the answers to the POSTs of /oauth/token in turn
// (the last one repeats; none: 500). An ANSWER is
//   {"status": 200, "body": "<text>", "pad": N, "location": "<url>"}
// where "pad" puts N "x" at "$PAD" in the body (for oversized answers) and
// "location" sets a Location header (for redirects); only "body" is
// required. In any text, "$PORT" stands for the port. Any other request
// answers 404.
class DeviceLoginServer {
 public:
  explicit DeviceLoginServer(const std::string& script);
  ~DeviceLoginServer();

  bool ok() const;
  // "127.0.0.1:<port>"
  std::string Host() const;
  // One line per request: "<Host> <METHOD> <path> <form body>".
  std::string Log() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether something answers HTTP at 127.0.0.1:port.
bool WaitForHTTP(int port, platform::Child& child);

}  // namespace kelto::testing
