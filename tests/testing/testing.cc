/*
 * Helpers for tests that run the built kelto binary and other programs. A program's environment is
 * the test's own with overrides merged in, and each run is bounded by a five-minute context, so a
 * hang fails one test instead of the whole binary. Output is captured whole, or through a
 * pseudo-terminal that a reader thread drains. The file also covers peak memory read from GNU
 * time, scoped environment changes, temporary folders, case files, and inspecting this process's
 * sockets and other processes through /proc.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"

namespace kelto::testing {

// Each path comes from a compile-time definition set when the build was configured.
std::string KeltoBin() { return KELTO_BIN; }
std::string FakesDir() { return KELTO_FAKES_DIR; }
std::string FakesSrcDir() { return KELTO_FAKES_SRC; }

namespace {

// The program `argv`, our environment with `env` applied on top.
platform::SpawnOptions ProgramOptions(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env) {
  // Splits each entry at its first '=', so "A=b=c" gives key A and value "b=c"; entries without
  // '=' are dropped.
  std::map<std::string, std::string> vars;
  for (const auto& e : base::Environ()) {
    auto eq = e.find('=');
    if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty override removes the variable, so this map cannot set a variable to the empty
    // string.
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  platform::SpawnOptions opts;
  opts.argv = argv;
  std::vector<std::string> envv;
  // Built from a std::map, so the child's environment is sorted by name.
  for (const auto& [k, v] : vars) envv.push_back(k + "=" + v);
  opts.env = envv;
  return opts;
}

}  // namespace

platform::SpawnOptions KeltoOptions(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {KeltoBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ProgramOptions(argv, env);
}

const base::Context& Bg() {
  // Created once, on the first call, and never destroyed, so every caller shares one context.
  static const base::ContextPtr ctx = base::Context::Background();
  return *ctx;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    // Asks once more at the deadline, so a state reached during the last 20 ms sleep still counts;
    // with a bound of zero, ready() is called twice.
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

base::Result<Captured> RunCaptured(const base::Context& ctx, const platform::SpawnOptions& opts,
                                   std::string_view input) {
  base::StringSink out, err;
  // On a spawn or run failure the error is returned, and whatever the sinks caught is dropped.
  KELTO_TRY_ASSIGN(platform::ExitStatus status,
                   platform::Run(ctx, opts, {.input = input, .out = &out, .err = &err}));
  return Captured{status, std::move(out.data()), std::move(err.data())};
}

base::Result<Captured> RunCaptured(const platform::SpawnOptions& opts, std::string_view input) {
  return RunCaptured(*base::Context::Background(), opts, input);
}

CmdResult RunKelto(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, std::string_view input,
                   const std::string& dir) {
  std::vector<std::string> argv = {KeltoBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, input, dir);
}

CmdResult RunKeltoOnTerminal(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, std::string_view input,
                             const std::string& dir, Terminal streams) {
  CmdResult out;
  // Master side of a new pseudo-terminal; grantpt and unlockpt must both succeed before the slave
  // path can be opened.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << base::ErrnoText(errno);
    return out;
  }
  const std::string slave = ::ptsname(master.get());
  // Held open for the whole run, so the terminal never hangs up; raw, so no
  // line end turns into CR LF on its way out.
  base::UniqueFd tty(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode{};
  if (!tty.valid() || ::tcgetattr(tty.get(), &mode) != 0) {
    ADD_FAILURE() << "open " << slave << ": " << base::ErrnoText(errno);
    return out;
  }
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(tty.get(), TCSANOW, &mode), 0);
  // What reaches the terminal, read as it comes so that kelto never waits
  // on a full one, up to the mark written after kelto has ended (which
  // arrives after everything kelto wrote).
  constexpr std::string_view kEnd = "\n[kelto test: end of output]\n";
  std::atomic<bool> marked = false;
  std::string shown;
  // Reads the master until the mark has been written and seen at the end of `shown`, until a read
  // fails or hits end of file, or for at most 6 minutes, which is longer than the 5-minute bound
  // on kelto itself.
  std::thread reader([&] {
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    while (!(marked && shown.ends_with(kEnd)) && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {master.get(), POLLIN, 0};
      // The 100 ms poll timeout lets the loop check `marked` and the deadline again even when
      // nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
  });
  platform::SpawnOptions opts = KeltoOptions(args, env);
  opts.dir = dir;
  // kelto's stdout is a path to the slave, so kelto opens the terminal itself and sees a tty.
  opts.out_file = slave;
  if (streams == Terminal::kBoth) opts.err_file = slave;
  opts.in = input.empty() ? platform::Stdio::kNull : platform::Stdio::kPipe;
  const base::ContextPtr bounded = Bg().WithTimeout(std::chrono::minutes(5));
  auto r = RunCaptured(*bounded, opts, input);
  // Written through the held slave only after kelto has ended, so it follows every byte kelto
  // wrote.
  EXPECT_EQ(::write(tty.get(), kEnd.data(), kEnd.size()), static_cast<ssize_t>(kEnd.size()));
  marked = true;
  reader.join();
  // `shown` is read here only after the join, so the reader thread is its only writer.
  EXPECT_TRUE(shown.ends_with(kEnd)) << "the terminal's output did not end: " << shown;
  if (shown.ends_with(kEnd)) shown.resize(shown.size() - kEnd.size());
  out.out = std::move(shown);
  // On failure, status stays -1 and err holds the run's error message; `out` still keeps what
  // reached the terminal.
  if (!r) {
    out.err = r.error().message();
    if (bounded->Err()) ADD_FAILURE() << base::Join(args, " ") << ": still running after 5 minutes";
    return out;
  }
  out.err = r->err;
  // A signal death follows the shell's convention: SIGKILL (9) gives 137.
  out.status = r->status.signal ? 128 + r->status.signal : r->status.code;
  return out;
}

MeasuredResult RunKeltoMeasured(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  auto peak_file = base::TempFile::Make("kelto-test-peak-");
  EXPECT_TRUE(peak_file);
  if (!peak_file) return {};
  // With -f %M -o, time writes the child's peak resident size in KiB into the temporary file
  // instead of stderr.
  std::vector<std::string> argv = {"/usr/bin/time",   "-f",      "%M", "-o",
                                   peak_file->path(), KeltoBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  MeasuredResult r;
  // Fills only the CmdResult part, so peak_kib stays -1 until a figure is parsed.
  static_cast<CmdResult&>(r) = RunProgram(argv, env);
  std::string text(base::TrimSpace(ReadTestFile(peak_file->path())));
  // time's own line about a failed status comes first; the figure is last.
  auto last = text.rfind('\n');
  // For example, "Command exited with non-zero status 1\n51234" gives 51234; text that does not
  // parse leaves -1.
  if (auto kib = base::ParseInt(last == std::string::npos ? text : text.substr(last + 1)))
    r.peak_kib = *kib;
  EXPECT_GE(r.peak_kib, 0) << "GNU time gave no peak memory: " << text;
  return r;
}

int ConnectLoopback(int port) {
  // A blocking socket, closed on exec so children never inherit it; the caller owns the returned
  // descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

CmdResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, std::string_view input,
                     const std::string& dir) {
  platform::SpawnOptions opts = ProgramOptions(argv, env);
  opts.dir = dir;
  // With no input, stdin is the null device, so a program that reads it sees end of file at once
  // instead of waiting.
  opts.in = input.empty() ? platform::Stdio::kNull : platform::Stdio::kPipe;
  // A command that hangs fails its own test, and the binary's other tests
  // still run, rather than the whole binary reaching ctest's limit.
  constexpr auto kBound = std::chrono::minutes(5);
  const base::ContextPtr bounded = Bg().WithTimeout(kBound);
  auto r = RunCaptured(*bounded, opts, input);
  CmdResult out;
  if (!r) {
    out.err = r.error().message();
    // An expired deadline is what tells a timeout apart from a spawn failure; only the timeout
    // adds a test failure here, and a spawn failure leaves it to the caller's status check.
    if (bounded->Err())
      ADD_FAILURE() << base::Join(argv, " ") << ": still running after 5 minutes, killed";
    return out;
  }
  out.out = r->out;
  out.err = r->err;
  out.status = r->status.signal ? 128 + r->status.signal : r->status.code;
  return out;
}

// Returns at once; the caller owns the Child and must wait for it or end it.
base::Result<platform::Child> StartKelto(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env,
                                         const std::string& out_file, const std::string& err_file) {
  platform::SpawnOptions opts = KeltoOptions(args, env);
  opts.out_file = out_file;
  opts.err_file = err_file;
  return platform::Spawn(opts);
}

namespace {

// Where the peers are, as found when the build was configured.
std::string PeersDir() { return KELTO_PEERS_DIR; }

}  // namespace

std::string PeerLlamaBin() {
  // Worked out once per test binary, the outcome cached even when empty. KELTO_LLAMA_BIN wins;
  // otherwise the build-llama script prints the folder on stdout, and its stderr is inherited so
  // its progress shows.
  static const std::string bin = [] {
    if (std::string env = base::Getenv("KELTO_LLAMA_BIN"); !env.empty()) return env;
    if (PeersDir().empty()) return std::string();
    platform::SpawnOptions opts;
    opts.argv = {base::JoinPath(PeersDir(), "build-llama")};
    opts.err = platform::Stdio::kInherit;
    auto r = RunCaptured(opts);
    if (!r || !r->status.Success()) return std::string();
    return std::string(base::TrimSpace(r->out));
  }();
  // Checked on every call, so each test that needs the peer fails on its own.
  if (bin.empty() || !base::Exists(base::JoinPath(bin, "llama-completion"))) {
    ADD_FAILURE() << "the real llama.cpp is missing: set KELTO_LLAMA_BIN to the folder holding "
                     "llama-completion, or configure with KELTO_PEERS_DIR (scripts/test does)";
    return "";
  }
  return bin;
}

std::string PeerTinyModel() {
  // Not cached: the variable and the file are looked up again on each call.
  std::string model = base::Getenv("KELTO_TINY_GGUF");
  if (model.empty() && !PeersDir().empty()) model = base::JoinPath(PeersDir(), "tiny-chat.gguf");
  if (model.empty() || !base::Exists(model)) {
    ADD_FAILURE() << "the tiny test model is missing: set KELTO_TINY_GGUF, or configure with "
                     "KELTO_PEERS_DIR (scripts/test does)";
    return "";
  }
  return model;
}

// Dereferences the created directory's result directly; the folder lives as long as this object.
TempHome::TempHome() : dir_(*base::TempDir::Make("kelto-test-")) {}

std::string TempHome::Join(std::string_view rel) const { return base::JoinPath(path(), rel); }

ScopedEnv::ScopedEnv(const char* name, const char* value) {
  Set(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) { Set(name, value); }

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) Set(k, v);
}

void ScopedEnv::Set(const char* name, const std::optional<std::string>& value) {
  // Only the first Set of a name records its old value, so setting FOO twice still restores FOO as
  // it was before the first Set.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restores every name touched, setting or unsetting each as it was found.
  for (const auto& [k, v] : saved_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

void WriteTestFile(const std::string& path, std::string_view data) {
  // ASSERT_* here returns from this helper only; the calling test carries on after a failed write.
  ASSERT_TRUE(base::MakeDirs(base::DirPath(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, data, 0644));
}

std::string WriteUnit(const std::string& dir, std::string_view name, std::string_view version,
                      std::string_view body) {
  // `name` and `version` are pasted into the YAML as they are, so a caller must quote a version
  // that should stay a string.
  WriteTestFile(base::JoinPath(dir, "kelto.yaml"),
                "apiVersion: keltovan-spec/v1\nname: " + std::string(name) +
                    "\nversion: " + std::string(version) + "\n" + std::string(body));
  return dir;
}

std::string ChatUnitBody(std::string_view source) {
  // For "ollama:x" it gives "models:\n  - source: ollama:x\n    temperature: 0\n" followed by the
  // entrypoint and hardware sections.
  return "models:\n  - source: " + std::string(source) +
         "\n    temperature: 0\nentrypoint:\n  system_prompt: Be brief.\n"
         "hardware:\n  prefer: [cpu]\n";
}

std::map<std::string, std::string> WithoutRegistryEnv(std::map<std::string, std::string> env) {
  // emplace never overwrites, so a caller's own entry stays; every other name gets "", which
  // ProgramOptions turns into removal.
  for (const char* name : kRegistryEnv) env.emplace(name, "");
  return env;
}

std::string ReadTestFile(const std::string& path) {
  // No size limit; a read failure is recorded as a test failure, and "" is returned.
  auto r = base::ReadFileLimited(path, UINT64_MAX);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
  return r ? *r : "";
}

std::vector<CaseFile> ReadCaseFiles(const std::string& dir, std::string_view ext) {
  std::vector<CaseFile> out;
  auto names = base::ReadDirNames(dir);
  EXPECT_TRUE(names) << dir;
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!name.ends_with(ext)) continue;
    std::string path = base::JoinPath(dir, name);
    CaseFile c{path, ReadTestFile(path), std::nullopt};
    // Swaps the extension: "dir/a.yaml" gives "dir/a.err".
    std::string err = path.substr(0, path.size() - ext.size()) + ".err";
    if (base::Exists(err)) {
      std::string text = ReadTestFile(err);
      // Only one final line feed is removed, so an expected error may still end in blank lines.
      if (text.ends_with('\n')) text.pop_back();
      c.error = std::move(text);
    }
    out.push_back(std::move(c));
  }
  // An empty set fails the test, so a wrong folder or extension cannot pass with no cases.
  EXPECT_FALSE(out.empty()) << "no " << ext << " files in " << dir;
  return out;
}

std::optional<bool> TcpNoDelayOfOwnSocket(int local_port, int peer_port) {
  std::error_code ec;
  // An unreadable /proc/self/fd sets ec and ends the loop, giving nullopt.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Descriptors that are not sockets fail getsockname and are skipped, as is the iterator's own
    // directory descriptor.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port ||
        ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return std::nullopt;
    // The first socket whose ports match decides the answer; only ports are compared, not
    // addresses.
    return on != 0;
  }
  return std::nullopt;
}

std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  for (const auto& n : *names) {
    // Only the numeric entries of /proc are processes.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFileLimited("/proc/" + n + "/cmdline", 1 << 20);
    // cmdline holds the arguments separated by NUL bytes, read up to 1 MiB; a needle without NUL
    // matches within one argument. A process that ends before it is read is left out, and the test
    // process itself can match.
    if (cmdline && base::Contains(*cmdline, needle)) out.push_back(std::stoi(n));
  }
  return out;
}

}  // namespace kelto::testing
