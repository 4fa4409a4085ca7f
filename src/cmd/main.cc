#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"
#include "kelto/version.h"

int main(int argc, char** argv) {
  auto root = kelto::cmd::NewRootCmd();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = kelto::cmd::Execute(*root, args);
  kelto::cmd::ExitWith(code);
}
