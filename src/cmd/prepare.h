#pragma once

// What the run command does around the run itself: the local text file
// attached to its prompt, and what it prints about the answer's references
// to it afterwards.

#include <cstdint>
#include <string>
#include <string_view>

#include "attach/attach.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_fwd.h"
#include "base/log.h"

namespace kelto::cmd {

// Receives one progress line (no line end) for standard error.
using LogFn = base::LogFn;

// The warning line of --no-sandbox, said once by a command that is about to
// start the unit's own code (a script, script tools, MCP servers)
// unconfined.
inline constexpr char kNoSandboxWarning[] =
    "warning: --no-sandbox: the unit's code runs unconfined, with all of your access to files "
    "and the network";

// A prompt with a local text file attached.
struct Attached {
  std::string prompt;
  attach::Result input;
};

// Attaches the file at `path` ("-": `stdin`) to `prompt`: numbered,
// redacted and cut to `budget` bytes (0 or less: 8192). Logs "attached
// <name>: N line(s)" and each note. Fails with "--input: <cause>" when the
// file cannot be opened or read, "--input <path> is not a regular file",
// and "--input <path>: <cause>" for binary-looking or empty input.
base::Result<Attached> AttachInput(std::string_view prompt, const std::string& path, int64_t budget,
                                   base::Source& stdin_source, const LogFn& logf);

// The JSON document of a run: `value` with the keys of every object in
// lexical order, and "line_check" ({"checked", "mismatches", "file"}, in
// that order) added when the answer `text` cites lines of `input`.
base::Json RunJSON(const base::Json& value, std::string_view text, const attach::Result* input);

// Without JSON output: whether the answer's line references match the
// attached input, as lines for standard error; nothing when there is no
// input or the answer cites no lines.
void ReportCitations(const attach::Result* input, std::string_view text, const LogFn& logf);

}  // namespace kelto::cmd
