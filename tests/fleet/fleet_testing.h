#pragma once

// What the fleet's command tests share: a docker-registry with the fleet
// service stand-in in front of it, units built and pushed there with the
// real kelto binary, and their digests as skopeo reads them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"

namespace kelto::fleet::testing {

// The operator's registry password, which the stand-in also takes.
inline constexpr char kOperatorPassword[] = "operator-secret";

inline constexpr int64_t kMiB = 1 << 20;

// The permission bits of `path` itself (a link's own); a failed lstat fails
// the test.
inline uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The SHA-256 of `data` in hex, without the algorithm's prefix.
inline std::string Hex(std::string_view data) { return std::string(crypto::DigestOf(data)->hex()); }

// The registry blob GETs of the fleet service stand-in's log, as hex
// digests in order.
std::vector<std::string> BlobGets(const std::string& log);

// A 64-hex runtime ID of linux/amd64 (no such package is installed).
std::string SomeRuntimeID();

// Runs `argv` to its end; fails the test when it cannot start or exits
// non-zero. Gives its standard output.
std::string MustRun(const std::vector<std::string>& argv);

// Packs the llama.cpp build folder `bin` (holding llama-server, llama-cli,
// llama-completion and lib*.so*) as a runtime package at `archive`; gives
// the package's runtime ID.
std::string PackRuntime(const std::string& bin, const std::string& archive);

// A folder under `dir` shaped like a llama.cpp build, holding the
// stand-ins for its programs; gives it.
std::string StandInLlamaBin(const std::string& dir);

// Imports the runtime package `archive` into the home `home` as
// `kelto runtime import` does; gives its ID.
std::string ImportRuntime(const std::string& home, const std::string& archive);

// A registry, the stand-in in front of it and a folder for homes and units.
class FleetPeers {
 public:
  bool ok() const { return registry.ok() && service.ok(); }

  // "127.0.0.1:<stand-in port>/acme/support"
  std::string Reference() const { return service.Host() + "/acme/support"; }
  // "127.0.0.1:<stand-in port>/acme"
  std::string Org() const { return service.Host() + "/acme"; }

  // Runs kelto with KELTOVAN_HOME at tmp/<home>, the operator password as
  // registry credential unless `signed_in` is false, and `extra` on top.
  kelto::testing::CmdResult Kelto(const std::string& home, const std::vector<std::string>& args,
                                  std::map<std::string, std::string> extra = {},
                                  bool signed_in = true);

  // Builds the unit folder `dir` sealed into tmp/<home> (`kelto build
  // --seal`), pushes it to the registry itself as acme/support:<tag>
  // (`kelto push`), and gives the digest of the manifest as skopeo reads it
  // there.
  std::string Publish(const std::string& dir, const std::string& home, const std::string& tag);

  // Publishes the unit folder `dir` (Publish, tagged `tag`) and releases it
  // on `runtime` as the operator, with `extra` in the environment. Gives
  // what the release command did.
  kelto::testing::CmdResult ReleaseDir(const std::string& dir, const std::string& tag,
                                       const std::string& runtime,
                                       std::map<std::string, std::string> extra = {});
  // The ID of the release a successful release command printed; "" (and a
  // failed test) otherwise.
  static std::string ReleasedID(const kelto::testing::CmdResult& released);

  // Writes the unit support:<version> into tmp/unit-<version>: one model
  // whose weights file holds `weights`, and a suite of one case that asks
  // `prompt` and expects "ok"; publishes it from tmp/builder and releases
  // it on `runtime` as the operator, with `extra` in the environment. Gives
  // what the release command did.
  kelto::testing::CmdResult PublishRelease(const std::string& version, const std::string& weights,
                                           const std::string& prompt, const std::string& runtime,
                                           std::map<std::string, std::string> extra = {});

  // The enrollment of a new host of acme/support in `channel`: seeded in
  // the stand-in with `ram_mb`, its token and ID as the service issued them.
  struct Host {
    std::string id;
    std::string token;
  };
  Host SeedEnrolled(const std::string& name, int64_t ram_mb,
                    const std::string& channel = "production");

  // Seeds a host of acme/support in `channel` with `ram_mb` of memory;
  // gives its host ID.
  std::string SeedHost(const std::string& name, int64_t ram_mb,
                       const std::string& channel = "production");

  kelto::testing::TempHome tmp;
  kelto::testing::DockerRegistry registry;
  kelto::testing::FleetService service{registry.Host(), kOperatorPassword};
};

}  // namespace kelto::fleet::testing
