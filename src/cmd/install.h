#pragma once

// The text and JSON forms of an install plan, the approval question and the
// progress printers that the install command and the Hub's install flow
// share.

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "install/install.h"

namespace kelto::cmd {

// The plan as text: a header line, one line per check with its symbol, kind
// and summary (details and next steps 13 blanks in), the tested
// configuration and the acceptance tests with every case that ran.
std::string InstallPlanText(const install::Plan& plan);

// Asks "Approve these downloads and installations? [y/N]" on `out` and reads
// one line of `in`: yes only for "y" or "yes" (trimmed, any case); no input
// at all is no.
base::Result<bool> ConfirmInstall(std::istream& in, std::ostream& out);

// The plan as one JSON document (two-blank indent, "<", ">" and "&"
// escaped) and a line end.
base::Status WriteInstallJSON(base::Sink& out, const install::Plan& plan);

// Which reports a percentage line repeats: one remembered percentage per
// stage (the Hub's flow) or per stage and message (the install command).
enum class StageMemory { kPerStage, kPerMessage };

// Progress reports as lines on `err`: "[stage] message" when nothing is
// done yet, "[stage] message — N%" when the percentage changed.
install::ProgressFn StagePrinter(base::Sink& err, StageMemory memory);

}  // namespace kelto::cmd
