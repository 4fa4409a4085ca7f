// Stand-in for llama.cpp's one-shot programs. Run as "llama-completion" it
// takes -no-cnv; run as "llama-cli" it refuses -no-cnv and takes
// --single-turn, as current llama.cpp builds do. It reads the prompt file,
// streams the scripted reply on standard output in small pieces and prints
// llama.cpp's log and statistics lines on standard error. With -i (and no
// single turn) it then waits for a line the way llama.cpp does: the end of
// its input ends it with status 0, SIGINT with its interrupt handler's
// output (the statistics, "Interrupted by user") and status 130.
//
// Environment: KELTO_FAKE_REPLIES and KELTO_FAKE_LOG (see fake_script.h),
// KELTO_FAKE_LLAMA_DEVICES (the --list-devices lines), KELTO_FAKE_LLAMA_VERSION.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_script.h"

namespace {

void Err(const std::string& s) { std::fputs(s.c_str(), stderr); }

// "0.00.081.293 I " style prefix of newer builds.
std::string Prefix(bool modern, int ms) {
  if (!modern) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0.00.%03d.%03d I ", ms / 1000 % 1000, ms % 1000);
  return buf;
}

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Waits for input that never holds a whole line: true when SIGINT came,
// false at the end of the input.
bool WaitForLine() {
  sigset_t blocked, during;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &during);
  sigdelset(&during, SIGINT);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  char buf[256];
  while (!g_interrupted) {
    pollfd in{0, POLLIN, 0};
    if (ppoll(&in, 1, nullptr, &during) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (read(0, buf, sizeof buf) <= 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.find_last_of('/') + 1);
  bool completion = name.rfind("llama-completion", 0) == 0;
  std::vector<std::string> args(argv + 1, argv + argc);

  if (auto status = fake::AnswerInfoRequest(args)) return *status;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    // The options the way llama.cpp lists them; only llama-completion has the
    // non-interactive mode.
    std::string help =
        "----- common params -----\n\n"
        "-h,    --help, --usage                  print usage and exit\n"
        "-n,    --predict, --n-predict N         number of tokens to predict\n"
        "-c,    --ctx-size N                     size of the prompt context\n"
        "-f,    --file FNAME                     a file containing the prompt\n"
        "-m,    --model FNAME                    model path\n"
        "-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM\n"
        "-t,    --threads N                      number of CPU threads to use during generation\n"
        "--temp N                                temperature\n"
        "-j,    --json-schema SCHEMA             JSON schema to constrain generations\n"
        "----- example-specific params -----\n\n"
        "--display-prompt, --no-display-prompt   whether to print prompt at generation\n"
        "-sys,  --system-prompt PROMPT           system prompt to use with model\n";
    if (completion) help += "-cnv,  --conversation, -no-cnv, --no-conversation\n";
    help +=
        "-st,   --single-turn                    run conversation for a single turn only\n"
        "-i,    --interactive                    run in interactive mode\n"
        "--simple-io                             use basic IO for better compatibility\n"
        "--warmup, --no-warmup                   whether to perform warmup\n";
    std::fputs(help.c_str(), stdout);
    return 0;
  }

  std::string model, prompt_file, system, schema;
  long n_predict = -1;
  bool single_turn = false, no_cnv = false, interactive = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&] { return fake::FlagValue(args, &i); };
    if (a == "-m" || a == "--model") {
      model = next();
    } else if (a == "-f" || a == "--file") {
      prompt_file = next();
    } else if (a == "-sys" || a == "--system-prompt") {
      system = next();
    } else if (a == "-n" || a == "--n-predict") {
      n_predict = std::stol(next());
    } else if (a == "-ngl" || a == "-c" || a == "--temp" || a == "--ctx-size" ||
               a == "--n-gpu-layers" || a == "-t" || a == "--threads") {
      next();
    } else if (a == "--json-schema") {
      schema = next();
    } else if (a == "--single-turn" || a == "-st") {
      single_turn = true;
    } else if (a == "-no-cnv" || a == "--no-conversation") {
      if (!completion) {
        Err("error: --no-conversation is not supported by llama-cli\n"
            "please use llama-completion instead\n");
        return 1;
      }
      no_cnv = true;
    } else if (a == "-i" || a == "--interactive") {
      interactive = true;
    } else if (a == "--no-warmup" || a == "--no-display-prompt" || a == "--simple-io") {
    } else {
      Err("error: invalid argument: " + a + "\n");
      return 1;
    }
  }
  (void)n_predict;

  std::string prompt;
  if (!prompt_file.empty()) {
    if (access(prompt_file.c_str(), R_OK) != 0) {
      Err("error: failed to open file '" + prompt_file + "'\n");
      return 1;
    }
    prompt = fake::ReadAll(prompt_file);
  }
  fake::Log(fake::Json{
      {"program", name}, {"argv", args}, {"prompt", prompt}, {"pid", static_cast<long>(getpid())}});

  bool modern = !completion;
  Err(Prefix(modern, 12) + "build: 4589 (1a2b3c4d) with cc for x86_64-linux-gnu\n");
  Err(Prefix(modern, 40) + "llama_model_loader: loading model from " + model + "\n");
  if (model.empty() || access(model.c_str(), R_OK) != 0) {
    Err(Prefix(modern, 41) + "llama_model_load: error loading model: failed to open " + model +
        ": No such file or directory\n");
    Err(Prefix(modern, 41) + "main: error: unable to load model\n");
    return 1;
  }

  fake::Turn turn;
  turn.system = system;
  turn.contents.push_back(prompt);
  fake::Reply r = fake::Choose(turn);
  if (!r.stderr_text.empty()) Err(r.stderr_text + (r.stderr_text.back() == '\n' ? "" : "\n"));
  // A hold the test never lets go of fails the run after two minutes, so
  // that no test passes on an answer it did not release.
  for (int i = 0; !r.hold_file.empty() && access(r.hold_file.c_str(), F_OK) != 0; ++i) {
    if (i == 6000) {
      Err("fake llama-cli: " + r.hold_file + " never appeared\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // llama.cpp hands the reply and its log to one writer thread, in this
  // order; a run that exits before that thread is done loses a tail of it.
  struct Entry {
    FILE* stream;
    std::string text;
    long delay_ms;
  };
  std::vector<Entry> entries;
  std::string out = r.text;
  if (size_t at = out.find("{monotonic_ns}"); at != std::string::npos) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    out.replace(at, 14,
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  }
  for (size_t i = 0; i < out.size(); i += 7)
    entries.push_back({stdout, out.substr(i, 7), r.delay_ms});
  const size_t reply_entries = entries.size();
  entries.push_back({stdout, single_turn ? "\n" : " [end of text]\n", 0});
  entries.push_back({stdout, "\n\n", 0});

  long prompt_tokens = fake::CountWords(prompt) + fake::CountWords(system);
  long tokens = r.tokens;
  double eval_ms = tokens * 10.0, prompt_ms = prompt_tokens * 2.5;
  std::string tag = completion ? "llama_perf_context_print:" : "common_perf_print:";
  char line[256];
  auto stat = [&](int ms) { entries.push_back({stderr, Prefix(modern, ms) + line, 0}); };
  std::snprintf(line, sizeof line, "%s        load time =     %7.2f ms\n", tag.c_str(), 123.45);
  stat(500);
  std::snprintf(line, sizeof line,
                "%s prompt eval time =     %7.2f ms / %5ld tokens (%8.2f ms per token, %8.2f "
                "tokens per second)\n",
                tag.c_str(), prompt_ms, prompt_tokens, 2.5, prompt_tokens > 0 ? 400.0 : 0.0);
  stat(501);
  std::snprintf(line, sizeof line,
                "%s        eval time =     %7.2f ms / %5ld runs   (%8.2f ms per token, %8.2f "
                "tokens per second)\n",
                tag.c_str(), eval_ms, tokens, 10.0, tokens > 0 ? 100.0 : 0.0);
  stat(502);
  std::snprintf(line, sizeof line, "%s       total time =     %7.2f ms / %5ld tokens\n",
                tag.c_str(), 123.45 + prompt_ms + eval_ms, prompt_tokens + tokens);
  stat(503);

  auto write_out = [](const std::vector<Entry>& list) {
    for (const Entry& e : list) {
      if (e.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(e.delay_ms));
      std::fputs(e.text.c_str(), e.stream);
      std::fflush(e.stream);
    }
  };
  // A run that loses the tail of its output ends by itself (as when its
  // context is full), without waiting for a line.
  if (!r.lose_log.empty()) {
    long lost = std::atol(fake::ReadAll(r.lose_log).c_str());
    if (lost < r.lose_times) {
      std::ofstream(r.lose_log, std::ios::trunc) << (lost + 1);
      Err(Prefix(modern, 60) + "generate: n_ctx = 4096, n_batch = 2048, n_predict = 6\n");
      size_t drop = r.lose_tail < 0
                        ? entries.size()
                        : std::min<size_t>(static_cast<size_t>(r.lose_tail), entries.size());
      entries.resize(entries.size() - drop);
      write_out(entries);
      return 0;
    }
  }
  if (!interactive || (single_turn && !prompt.empty()) || r.exit != 0) {
    write_out(entries);
    return r.exit;
  }

  // The turn ends with the end-of-generation line, and in a conversation
  // with the prompt for the next line; the statistics wait for the end.
  std::vector<Entry> turn_end(entries.begin(), entries.begin() + reply_entries);
  turn_end.push_back({stdout, "\n", 0});
  if (!no_cnv) turn_end.push_back({stdout, "\n> ", 0});
  std::vector<Entry> stats(entries.begin() + reply_entries + 2, entries.end());
  write_out(turn_end);
  if (WaitForLine()) {
    std::vector<Entry> last = {{stdout, "\n", 0}};
    last.insert(last.end(), stats.begin(), stats.end());
    last.push_back({stdout, "Interrupted by user\n", 0});
    write_out(last);
    return 130;
  }
  std::vector<Entry> last = {{stdout, "EOF by user\n", 0}, {stdout, "\n\n", 0}};
  last.insert(last.end(), stats.begin(), stats.end());
  write_out(last);
  return 0;
}
