#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"
#include "kelto/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = kelto::cmd::NewRootCmd(&args);
  int code = kelto::cmd::Execute(*root, args);
  kelto::cmd::ExitWith(code);
}
