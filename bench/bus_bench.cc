// Helper of bench/workflow-bus.
//   kelto-bench-bus publish <log> <records> <payload bytes>
//     publishes that many messages on a file bus at <log> and prints the
//     time in microseconds;
//   kelto-bench-bus write <log> <records> <payload bytes>
//     appends the same lines with a plain write and fdatasync each, and
//     prints the time in microseconds;
//   kelto-bench-bus locked-write <log> <records> <payload bytes>
//     the same under an exclusive flock of the file taken and released
//     around each record, as every appender to a shared log must;
//   kelto-bench-bus fill <log> <bytes>
//     writes a log of at least <bytes> of 1 KiB records (sealed when
//     KELTO_STATE_KEY is set), with one write per 4 MiB;
//   kelto-bench-bus read <log> <runs>
//     reads every message of the log (sealed when KELTO_STATE_KEY is set)
//     and prints the best time of <runs> in microseconds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/time.h"
#include "lib/driver.h"
#include "workflow/bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::workflow::Message;

using kelto::benchlib::Fail;

Message Sample(size_t payload, int i) {
  Message m;
  m.id = "msg_" + std::to_string(100000000000 + i);
  m.from = "researcher";
  m.to = "writer";
  m.timestamp = kelto::base::Time::Now().UTC();
  m.payload.content = std::string(payload, 'x');
  m.payload.metadata = {
      .tokens_used = 120, .tokens_per_sec = 31.5, .runtime = "llama.cpp", .device = "cpu"};
  m.routing_context = {.condition = "always", .condition_matched = true};
  return m;
}

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

const char* Sealed() { return kelto::base::Getenv("KELTO_STATE_KEY").empty() ? "" : "aes256-gcm"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: publish|write|fill|read <log> ...");
  const std::string cmd = argv[1], log = argv[2];
  if (cmd == "publish" && argc == 5) {
    const int n = std::atoi(argv[3]);
    const size_t payload = std::strtoull(argv[4], nullptr, 10);
    auto bus = kelto::workflow::OpenBus("file", log, Sealed(), "");
    if (!bus) return Fail(bus.error().message());
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto st = (*bus)->Publish(Sample(payload, i)); !st) return Fail(st.error().message());
    }
    std::printf("%lld\n", Since(start));
    return 0;
  }
  if ((cmd == "write" || cmd == "locked-write") && argc == 5) {
    const int n = std::atoi(argv[3]);
    const size_t payload = std::strtoull(argv[4], nullptr, 10);
    const bool locked = cmd == "locked-write";
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("open " + log);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string line = kelto::workflow::EncodeMessage(Sample(payload, i)) + "\n";
      if (locked && ::flock(fd, LOCK_EX) != 0) return Fail("flock");
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return Fail("write");
      if (::fdatasync(fd) != 0) return Fail("fdatasync");
      if (locked && ::flock(fd, LOCK_UN) != 0) return Fail("flock");
    }
    std::printf("%lld\n", Since(start));
    ::close(fd);
    return 0;
  }
  if (cmd == "fill") {
    // 256 records published as a run writes them, then their lines
    // repeated up to the size (a sealed line stays valid wherever it is).
    const unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
    {
      auto bus = kelto::workflow::OpenBus("file", log, Sealed(), "");
      if (!bus) return Fail(bus.error().message());
      for (int i = 0; i < 256; ++i) {
        if (auto st = (*bus)->Publish(Sample(1024, i)); !st) return Fail(st.error().message());
      }
    }
    auto seed = kelto::base::ReadFileLimited(log, 64 << 20);
    if (!seed) return Fail(seed.error().message());
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail("open " + log);
    std::string chunk;
    while (chunk.size() < (4u << 20)) chunk += *seed;
    for (unsigned long long written = seed->size(); written < bytes; written += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        return Fail("write");
    }
    ::close(fd);
    return 0;
  }
  if (cmd == "read") {
    const int runs = std::atoi(argv[3]);
    long long best = -1;
    size_t count = 0;
    for (int r = 0; r < runs; ++r) {
      auto bus = kelto::workflow::OpenBus("file", log, Sealed(), "");
      if (!bus) return Fail(bus.error().message());
      const auto start = Clock::now();
      auto all = (*bus)->Messages();
      const long long us = Since(start);
      if (!all) return Fail(all.error().message());
      count = all->size();
      if (best < 0 || us < best) best = us;
    }
    std::fprintf(stderr, "%zu messages\n", count);
    std::printf("%lld\n", best);
    return 0;
  }
  return Fail("unknown command " + cmd);
}
