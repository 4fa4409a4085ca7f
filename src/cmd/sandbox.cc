// The hidden confinement command: unit code and MCP servers are started as
// this program's __sandbox-exec, which confines itself and then becomes the
// command after "--".

#include "platform/sandbox.h"

#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/families.h"

namespace kelto::cmd {

namespace {

base::Status SandboxExec(Invocation& inv) {
  if (inv.args().empty()) return base::Fail("no command to execute");
  platform::SandboxPolicy policy{.workdir = inv.String("workdir"),
                                 .workdir_read_only = inv.Bool("workdir-read-only"),
                                 .home = inv.String("home"),
                                 .network = inv.Bool("network"),
                                 .storage = inv.Bool("storage"),
                                 .read = inv.Strings("read"),
                                 .write = inv.Strings("write"),
                                 .keep_out = inv.Strings("keep-out"),
                                 .path = inv.String("path"),
                                 .temp_root = inv.String("temp-root")};
  // Returns only when the command could not be started confined.
  return base::Unexpected(platform::ExecConfined(policy, inv.args()));
}

constexpr Flag kSandboxExecFlags[] = {
    {"--workdir", FlagKind::kString, "unit working directory"},
    {"--home", FlagKind::kString, "real user home, granted by the storage capability"},
    {"--network", FlagKind::kBool, "allow outbound TCP"},
    {"--storage", FlagKind::kBool, "allow access to the user home directory"},
    {"--read", FlagKind::kStrings, "additional read-only paths"},
    {.names = "--workdir-read-only",
     .kind = FlagKind::kBool,
     .help = "grant the working directory for reading only",
     .hidden = true},
    {.names = "--write",
     .kind = FlagKind::kStrings,
     .help = "additional private read-write paths",
     .hidden = true},
    {.names = "--keep-out",
     .kind = FlagKind::kStrings,
     .help = "a folder the storage grant leaves out (kelto's own home)",
     .hidden = true},
    // The caller's own PATH and temporary folder: this process's
    // environment is the command's, which unit code chooses.
    {.names = "--path",
     .kind = FlagKind::kString,
     .help = "the PATH whose folders are granted for reading and executing",
     .hidden = true},
    {.names = "--temp-root",
     .kind = FlagKind::kString,
     .help = "the system's temporary folder, which no grant may hold",
     .hidden = true},
};

}  // namespace

extern const Command kSandboxExecCmd{
    .use = "__sandbox-exec",
    .short_help = "internal: apply sandbox policy and exec",
    .flags = kSandboxExecFlags,
    .run = SandboxExec,
    .hidden = true,
};

}  // namespace kelto::cmd
