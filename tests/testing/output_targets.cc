/*
 * Sets up an output path in a new directory as a device node, a FIFO or a symbolic link, runs the
 * caller's command on it, and checks that the node kept its kind and that nothing else was left in
 * the directory. For the FIFO, a FifoReader drains it on a background thread so the command's
 * writes find a reader, gathering bytes under a mutex until the hang-up that follows a writer's
 * close. Shown and OnlyThese build the failure messages.
 */
#include "testing/output_targets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace kelto::testing {

namespace {

// Reads a FIFO on a thread of its own until a writer has come and gone.
// The FIFO is opened without waiting for a writer, so a command that never
// opens it leaves the reader waiting only until it is stopped.
class FifoReader {
 public:
  // O_NONBLOCK lets the open succeed with no writer present; the thread then polls in 50 ms steps,
  // so a stop request is noticed within one step.
  explicit FifoReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error just loops back to recheck stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & POLLIN) {
          ssize_t n = ::read(fd_, buf.data(), buf.size());
          // A read of 0 or an error falls through to the hang-up check instead of ending the loop.
          if (n > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            got_.append(buf.data(), static_cast<size_t>(n));
            continue;
          }
        }
        // Linux reports a hang-up only once a writer has come and gone.
        if (p.revents & POLLHUP) {
          ended_ = true;
          return;
        }
      }
    });
  }
  // stop_ is set before the join so the thread leaves at its next poll timeout; the descriptor is
  // closed only once the thread can no longer use it.
  ~FifoReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  bool ended() const { return ended_; }
  // Returns a copy taken under the lock, since the thread may still be appending.
  std::string got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

// Caps the preview at 24 bytes: a 1000-byte output shows as "1000 bytes beginning" and its first
// 24 bytes quoted.
std::string Shown(std::string_view bytes) {
  return std::to_string(bytes.size()) + " bytes beginning " +
         base::Quote(bytes.substr(0, std::min<size_t>(bytes.size(), 24)));
}

// What is in `dir` beside `want`.
::testing::AssertionResult OnlyThese(const std::string& dir, std::vector<std::string> want) {
  // The listing is compared with `want` as a whole vector, so order counts as well as the names.
  auto names = base::ReadDirNames(dir);
  if (!names) return ::testing::AssertionFailure() << names.error().message();
  if (*names != want) {
    auto f = ::testing::AssertionFailure() << dir << " holds";
    for (const auto& n : *names) f << " " << n;
    return f;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

std::string_view Name(OutputTarget target) {
  switch (target) {
    case OutputTarget::kCharDevice:
      return "a character device";
    case OutputTarget::kFifo:
      return "a FIFO with a reader";
    case OutputTarget::kSymlink:
      return "a symbolic link to a file";
  }
  return "?";
}

bool CanMakeDevices() { return ::geteuid() == 0; }

::testing::AssertionResult WritesInto(
    OutputTarget target, const std::string& dir,
    const std::function<CmdResult(const std::string& path)>& command,
    const std::function<bool(std::string_view bytes)>& output_ok) {
  // Requiring a new directory keeps an earlier run's leftovers out of the final OnlyThese check.
  if (base::Exists(dir)) return ::testing::AssertionFailure() << dir << " exists already";
  if (auto st = base::MakeDirs(dir, 0755); !st)
    return ::testing::AssertionFailure() << st.error().message();
  const std::string path = base::JoinPath(dir, "out");
  auto failed = [&](const CmdResult& r) {
    return ::testing::AssertionFailure()
           << "exit status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
  };

  switch (target) {
    case OutputTarget::kCharDevice: {
      // Major 1, minor 3 are the numbers the header gives for /dev/null; mknod with them needs
      // root, which CanMakeDevices tests.
      const dev_t null_dev = makedev(1, 3);
      if (::mknod(path.c_str(), S_IFCHR | 0666, null_dev) != 0)
        return ::testing::AssertionFailure() << "mknod: " << base::ErrnoText(errno);
      CmdResult r = command(path);
      if (r.status != 0) return failed(r);
      struct stat st {};
      // lstat, so a device replaced by a link no longer counts; st_rdev catches a replacement by
      // another device.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null_dev)
        return ::testing::AssertionFailure() << path << " is no longer the device";
      return OnlyThese(dir, {"out"});
    }
    case OutputTarget::kFifo: {
      if (::mkfifo(path.c_str(), 0600) != 0)
        return ::testing::AssertionFailure() << "mkfifo: " << base::ErrnoText(errno);
      // The reader is opened before the command runs, so the command's open for writing finds a
      // reader waiting.
      FifoReader reader(path);
      if (!reader.opened()) return ::testing::AssertionFailure() << "cannot read the FIFO";
      CmdResult r = command(path);
      if (r.status != 0) return failed(r);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return ::testing::AssertionFailure() << path << " is no longer a FIFO";
      // The command has ended: its end of the FIFO is closed.
      if (!WaitUntil([&] { return reader.ended(); }))
        return ::testing::AssertionFailure() << "the command never wrote into the FIFO";
      // Taken only after ended(), so the copy holds everything written before the writer closed.
      std::string got = reader.got();
      if (!output_ok(got)) return ::testing::AssertionFailure() << "the reader got " << Shown(got);
      return OnlyThese(dir, {"out"});
    }
    case OutputTarget::kSymlink: {
      // The link text is relative, resolved against `dir`, and readlink must give back exactly
      // "out.target".
      const std::string target_path = path + ".target";
      WriteTestFile(target_path, "old");
      if (::symlink("out.target", path.c_str()) != 0)
        return ::testing::AssertionFailure() << "symlink: " << base::ErrnoText(errno);
      CmdResult r = command(path);
      if (r.status != 0) return failed(r);
      struct stat st {};
      std::vector<char> buf(256);
      // readlink adds no terminator, so the text is built from n; 256 bytes is ample for
      // "out.target".
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || n < 0 ||
          std::string(buf.data(), static_cast<size_t>(n)) != "out.target")
        return ::testing::AssertionFailure() << path << " is no longer the link";
      std::string got = ReadTestFile(target_path);
      if (!output_ok(got))
        return ::testing::AssertionFailure() << "the link's target holds " << Shown(got);
      return OnlyThese(dir, {"out", "out.target"});
    }
  }
  // Reached only for a value outside the enum's three members.
  return ::testing::AssertionFailure() << "unknown target";
}

}  // namespace kelto::testing
