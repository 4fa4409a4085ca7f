#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/docs.h"
#include "cmd/root.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // A closed output is an error the command meets and stops on, whatever
  // SIGPIPE disposition the process was started with (see ExitWith).
  kelto::platform::IgnoreBrokenPipe();
  kelto::cmd::ConfigureDocs();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto tree = kelto::cmd::NewRootCmd(&args);
  int code = tree->Execute(args);
  kelto::cmd::ExitWith(code);
}
