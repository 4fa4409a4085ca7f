// Sequential `echo` calls to server-everything through the MCP client:
// starts the server, makes the calls and prints the milliseconds they took
// (the start-up and the handshake not counted).
//
//   kelto-bench-mcp <server-everything's index.js> <calls>

#include <chrono>
#include <cstdio>
#include <string>

#include "mcp/client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int calls = std::stoi(argv[2]);
  auto ctx = kelto::base::Context::Background();
  kelto::platform::SpawnOptions cmd;
  cmd.argv = {"node", argv[1], "stdio"};
  auto c = kelto::mcp::Client::Connect(*ctx, "everything", cmd);
  if (!c) return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = (*c)->Call(*ctx, "echo", kelto::base::Json{{"message", "hello " + std::to_string(i)}},
                        std::chrono::seconds(30));
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    if (r->Text() != "Echo: hello " + std::to_string(i)) return std::fprintf(stderr, "bad answer\n"), 1;
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%.1f\n", ms.count());
  return 0;
}
