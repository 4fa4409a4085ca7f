#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/docs.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  kelto::cmd::ConfigureDocs();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto tree = kelto::cmd::NewRootCmd(&args);
  int code = tree->Execute(args);
  kelto::cmd::ExitWith(code);
}
