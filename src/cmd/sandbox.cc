// The hidden confinement command: unit code and MCP servers are started as
// this program's __sandbox-exec, which confines itself and then becomes the
// command after "--".

#include "platform/sandbox.h"

#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"

namespace kelto::cmd {

namespace {

// The most the command's environment may hold.
constexpr uint64_t kMaxEnvironmentBytes = 64 << 20;

// The command's environment from the descriptor `fd` (which is closed):
// "NAME=value" entries, each ended by a NUL byte.
base::Result<std::vector<std::string>> ReadEnvironment(int fd) {
  base::FileSource in = base::FileSource::Adopt(base::UniqueFd(fd), "the command's environment");
  base::StringSink text;
  base::LimitedSink limited(text, kMaxEnvironmentBytes,
                            base::Error("the command's environment is larger than 64 MiB"));
  KELTO_TRY(base::Copy(in, limited));
  std::vector<std::string> env = base::Split(text.data(), std::string_view("\0", 1));
  // The last entry's NUL leaves an empty piece behind.
  if (!env.empty() && env.back().empty()) env.pop_back();
  return env;
}

constexpr StringFlag kWorkdirFlag{"--workdir", "unit working directory"};
constexpr StringFlag kHomeFlag{"--home", "real user home, granted by the storage capability"};
constexpr BoolFlag kNetworkFlag{"--network", "allow outbound TCP"};
constexpr BoolFlag kStorageFlag{"--storage", "allow access to the user home directory"};
constexpr StringsFlag kReadFlag{"--read", "additional read-only paths"};
constexpr BoolFlag kWorkdirReadOnlyFlag{.names = "--workdir-read-only",
                                        .help = "grant the working directory for reading only",
                                        .hidden = true};
constexpr StringsFlag kWriteFlag{
    .names = "--write", .help = "additional private read-write paths", .hidden = true};
constexpr StringsFlag kKeepOutFlag{
    .names = "--keep-out",
    .help = "a folder the storage grant leaves out (kelto's own home)",
    .hidden = true};
constexpr StringsFlag kFixedFlag{
    .names = "--fixed",
    .help = "a file of the working directory granted for reading only, never replaced",
    .hidden = true};
constexpr IntFlag kEnvFdFlag{
    .names = "--env-fd",
    .help = "a descriptor holding the command's environment, entries ended by NUL bytes",
    .value = "-1",
    .hidden = true};
// The caller's own PATH and temporary folder: this process's environment is
// the command's, which unit code chooses.
constexpr StringFlag kPathFlag{
    .names = "--path",
    .help = "the PATH whose folders are granted for reading and executing",
    .hidden = true};
constexpr StringFlag kTempRootFlag{.names = "--temp-root",
                                   .help = "the system's temporary folder, which no grant may hold",
                                   .hidden = true};

base::Status SandboxExec(Invocation& inv) {
  if (inv.args().empty()) return base::Fail("no command to execute");
  // The command's environment comes as data, so that nothing it names (a
  // library to preload, say) reaches this process, which is not confined
  // yet; it is set only by the exec that starts the command.
  std::optional<std::vector<std::string>> env;
  if (int64_t fd = inv.Get(kEnvFdFlag); fd >= 0) {
    KELTO_TRY_ASSIGN(env, ReadEnvironment(static_cast<int>(fd)));
  }
  platform::SandboxPolicy policy{.workdir = inv.Get(kWorkdirFlag),
                                 .workdir_read_only = inv.Get(kWorkdirReadOnlyFlag),
                                 .home = inv.Get(kHomeFlag),
                                 .network = inv.Get(kNetworkFlag),
                                 .storage = inv.Get(kStorageFlag),
                                 .read = inv.Get(kReadFlag),
                                 .write = inv.Get(kWriteFlag),
                                 .keep_out = inv.Get(kKeepOutFlag),
                                 .fixed = inv.Get(kFixedFlag),
                                 .path = inv.Get(kPathFlag),
                                 .temp_root = inv.Get(kTempRootFlag)};
  // Returns only when the command could not be started confined.
  return base::Unexpected(platform::ExecConfined(policy, inv.args(), env));
}

constexpr Flag kSandboxExecFlags[] = {
    kWorkdirFlag, kHomeFlag,    kNetworkFlag, kStorageFlag, kReadFlag, kWorkdirReadOnlyFlag,
    kWriteFlag,   kKeepOutFlag, kFixedFlag,   kEnvFdFlag,   kPathFlag, kTempRootFlag,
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
