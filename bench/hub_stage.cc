// Helper of bench/hub-stage: times the Hub's download of a release archive
// and the staging of a local one, through the installer itself.
//
//   kelto-bench-hub-stage make ARCHIVE
//       writes a release archive of 2,000 entries (kelto.yaml and 1,999
//       files) whose files hold 16 MiB together, the most staging takes
//   kelto-bench-hub-stage download URL BYTES DIGEST RUNS
//       downloads URL (checked against BYTES and DIGEST) RUNS times
//   kelto-bench-hub-stage stage ARCHIVE RUNS
//       stages ARCHIVE (verify, unpack, check, seal, digest) RUNS times
//
// Each timing mode prints the fastest run in seconds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "hub/stage.h"
#include "lib/driver.h"
#include "lib/hub_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto;
using benchlib::Fail;
using benchlib::kHubModel;

int Make(const std::string& path) {
  auto out = base::FileSink::Open(path, 0644);
  if (!out) return Fail(out.error().message());
  archive::GzipWriter gz(*out);
  archive::TarWriter tar(gz);
  const std::string manifest = benchlib::HubUnitManifest("bench");
  if (!tar.WriteFile({.name = "kelto.yaml", .mode = 0644}, manifest)) return Fail("write");
  // Text-like bytes compress the way prompts and documents do.
  std::mt19937 rng(7);
  const std::string words[] = {"notes ", "meeting ", "decision ",  "date ",    "owner ",
                               "risk ",  "action ",  "follow-up ", "agenda\n", "summary\n"};
  const int64_t total = 16 << 20;
  const int64_t files = 1999;
  int64_t left = total - static_cast<int64_t>(manifest.size());
  for (int64_t i = 0; i < files; ++i) {
    int64_t size = left / (files - i);
    std::string content;
    while (static_cast<int64_t>(content.size()) < size) content += words[rng() % 10];
    content.resize(static_cast<size_t>(size));
    left -= size;
    char name[64];
    std::snprintf(name, sizeof name, "docs/%02lld/file-%04lld.md", static_cast<long long>(i % 40),
                  static_cast<long long>(i));
    if (!tar.WriteFile({.name = name, .mode = 0644}, content)) return Fail("write");
  }
  if (!tar.Close() || !gz.Close() || !out->Close()) return Fail("close");
  return 0;
}

// Runs `once` `runs` times, then `after` outside the timing (a clean-up).
template <typename F, typename G>
int Time(int runs, F once, G after) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (auto st = once(); !st) return Fail(st.error().message());
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    after();
    if (best < 0 || s < best) best = s;
  }
  std::printf("%.3f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto home = base::TempDir::Make("kelto-bench-hub-");
  if (!home) return Fail(home.error().message());
  hub::Installer installer{.home = home->path()};
  base::Context ctx;
  if (mode == "make" && argc == 3) return Make(argv[2]);
  if (mode == "download" && argc == 6) {
    hub::AppSource source{.url = argv[2], .digest = argv[4], .bytes = std::atoll(argv[3])};
    return Time(
        std::atoi(argv[5]),
        [&]() -> base::Status {
          auto file = installer.Download(ctx, home->path(), source);
          if (!file) return base::Unexpected(file.error());
          return base::Ok();
        },
        [] {});
  }
  if (mode == "stage" && argc == 4) {
    std::string path = argv[2];
    auto bytes = base::ReadFileLimited(path, 64 << 20);
    if (!bytes) return Fail(bytes.error().message());
    hub::Release r;
    r.version = "1.0.0";
    r.status = "published";
    r.unit_ref = "bench:1.0.0";
    r.source = hub::AppSource{.url = "https://example.invalid/bench.tar.gz",
                              .digest = crypto::DigestOf(*bytes)->str(),
                              .bytes = static_cast<int64_t>(bytes->size())};
    r.model = kHubModel;
    hub::App app{.id = "bench/app", .releases = {r}};
    // The staged tree is removed between runs, outside the timing.
    std::optional<hub::Staged> last;
    return Time(
        std::atoi(argv[3]),
        [&]() -> base::Status {
          auto staged = installer.Begin(ctx, app, r, "0123456789abcdef", "bench", path);
          if (!staged) return base::Unexpected(staged.error());
          last.emplace(std::move(*staged));
          return base::Ok();
        },
        [&] { last.reset(); });
  }
  return Fail("usage: make ARCHIVE | download URL BYTES DIGEST RUNS | stage ARCHIVE RUNS");
}
