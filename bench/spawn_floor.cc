// The floor under what `kelto run` can add to a one-shot generation: a
// program of this build that does only what such a run cannot do without.
// It writes the prompt into a private folder, starts the engine with the
// given arguments the way the one-shot backend does (pipes, standard input
// read, then an interrupt), copies the reply to standard output and exits.
// No command line is parsed, no unit, store or record is read or written.
//
//   kelto-bench-spawn-floor <engine> <argument>... (the argument after -f
//   is replaced by the prompt file it writes)

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "lib/driver.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using kelto::benchlib::Fail;
  if (argc < 2) return Fail("usage: kelto-bench-spawn-floor <engine> <argument>...");
  auto dir = kelto::base::TempDir::Make("kelto-prompt-");
  if (!dir) return Fail(dir.error().message());
  const std::string prompt = kelto::base::JoinPath(dir->path(), "prompt.txt");
  if (auto written = kelto::base::WriteFile(prompt, "hi", 0600); !written)
    return Fail(written.error().message());

  kelto::platform::SpawnOptions opts;
  for (int i = 1; i < argc; ++i)
    opts.argv.push_back(i > 1 && std::string_view(argv[i - 1]) == "-f" ? prompt : argv[i]);
  opts.in = kelto::platform::Stdio::kPipe;
  opts.out = kelto::platform::Stdio::kPipe;
  opts.err = kelto::platform::Stdio::kPipe;
  kelto::base::StringSink reply, log;
  auto done = kelto::platform::Run(*kelto::base::Context::Background(), opts,
                                   {.out = &reply, .err = &log, .signal_when_input_read = SIGINT});
  if (!done) return Fail(done.error().message());
  std::fwrite(reply.data().data(), 1, reply.data().size(), stdout);
  return 0;
}
