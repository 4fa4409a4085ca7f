// The one-shot llama.cpp backend's cost per generation: the backend
// generating with a model, against starting llama-completion directly with
// the same arguments and reading its output the same way. Runs alternate
// (and which goes first alternates too); prints the median wall times, their
// ratio and difference, the median of the per-pair differences (the
// overhead, least disturbed by a busy machine), and the median processor
// time this process spent per generation on either side.
//
//   kelto-bench-oneshot <folder holding llama-completion> <model.gguf> [pairs]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "engine/backend.h"
#include "engine/llamacpp.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPrompt[] = "hello";
// A short context and answer keep the model's own time, and its spread, small.
constexpr int kTokens = 4;
constexpr int kContext = 256;

// Processor time this process has used, in milliseconds.
double CpuMs() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// One generation's wall time and this process's processor time.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// llama-completion started the plain way: the backend's arguments, standard
// input from /dev/null (so the turn ends at the end of the input), both
// outputs read through pipes until they close, then a blocking wait.
Cost Direct(const std::string& program, const std::string& model, const std::string& prompt) {
  std::vector<std::string> args = {program, "-m", model, "-n", std::to_string(kTokens),
                                   "-ngl",  "0"};
  for (std::string& arg : kelto::engine::ThreadArgs(kelto::base::Environ()))
    args.push_back(std::move(arg));
  args.insert(args.end(), {"-c", "4096", "--temp", "0.00", "--no-warmup", "--no-display-prompt",
                           "-f", prompt, "-i", "--simple-io", "-no-cnv"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double cpu = CpuMs();
  auto start = Clock::now();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string text, log;
  char buf[4096];
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? text : log).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Cost cost{Ms(Clock::now() - start), CpuMs() - cpu};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "llama-completion failed:\n%s\n", log.c_str());
    std::exit(1);
  }
  return cost;
}

Cost Backend(kelto::engine::LlamaCPP& backend, const std::string& model) {
  kelto::engine::Request req{
      .model_path = model, .prompt = kPrompt, .max_tokens = kTokens, .context = kContext};
  double cpu = CpuMs();
  auto start = Clock::now();
  auto r = backend.Generate(*kelto::base::Context::Background(), req);
  Cost cost{Ms(Clock::now() - start), CpuMs() - cpu};
  if (!r) {
    std::fprintf(stderr, "the backend failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder holding llama-completion> <model.gguf> [pairs]\n",
                 argv[0]);
    return 2;
  }
  std::string program = std::string(argv[1]) + "/llama-completion";
  std::string model = argv[2];
  int pairs = argc > 3 ? std::atoi(argv[3]) : 30;
  setenv("KELTOVAN_LLAMA_CLI", program.c_str(), 1);
  char dir[] = "/tmp/kelto-bench-oneshot-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string prompt = std::string(dir) + "/prompt.txt";
  std::ofstream(prompt) << kPrompt;

  kelto::engine::LlamaCPP backend;
  Backend(backend, model);  // warm the page cache and the backend's checks
  Direct(program, model, prompt);
  std::vector<double> ours, theirs, diffs, our_cpu, their_cpu;
  for (int i = 0; i < pairs; ++i) {
    // Which goes first alternates, so that neither always runs on a cache
    // the other warmed.
    Cost a, b;
    if (i % 2 == 0) {
      a = Backend(backend, model);
      b = Direct(program, model, prompt);
    } else {
      b = Direct(program, model, prompt);
      a = Backend(backend, model);
    }
    ours.push_back(a.wall);
    theirs.push_back(b.wall);
    diffs.push_back(a.wall - b.wall);
    our_cpu.push_back(a.cpu);
    their_cpu.push_back(b.cpu);
  }
  unlink(prompt.c_str());
  rmdir(dir);
  double o = Median(ours), t = Median(theirs);
  std::printf(
      "one-shot generation (%d tokens, %d pairs): kelto backend %.2f ms  llama-completion "
      "%.2f ms  ratio %.3fx  difference %.2f ms\n"
      "overhead per generation (median of pairs): %.2f ms  goal: under 2 ms\n"
      "processor time of the caller per generation: kelto backend %.2f ms  direct %.2f ms\n",
      kTokens, pairs, o, t, o / t, o - t, Median(diffs), Median(our_cpu), Median(their_cpu));
  return 0;
}
