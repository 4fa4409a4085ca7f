// The logs command: the run history that runs leave in the home directory,
// or one run's output text.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// ShowLog reads the whole log file at the store's path for this run id, passing
// base::ReadRegularFile a cap of 256 << 20 bytes (256 MiB), and writes it through inv.Shown.
base::Status ShowLog(const Invocation& inv, const store::Store& st, const std::string& id) {
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(st.LogPath(id), 256 << 20));
  // A model's or a unit's words.
  return inv.Write(inv.Shown(text));
}

// With --json every run record goes out through store::ToJson, an empty list included; "No runs
// yet." is only for the text table.
base::Status ShowRuns(const Invocation& inv, const store::Store& st) {
  KELTO_TRY_ASSIGN(std::vector<store::RunRecord> runs, st.Runs());
  if (inv.Json()) return inv.PrintJSONList(runs, [](const auto& r) { return store::ToJson(r); });
  if (runs.empty()) return inv.Write("No runs yet.\n");
  // The header's widths match each row's; TOK/S is right-aligned in 8 with one decimal, so 12.345
  // shows as "    12.3".
  std::string out =
      fmt::format("{:<34} {:<22} {:<6} {:<12} {:>8}\n", "RUN", "UNIT", "DEV", "BACKEND", "TOK/S");
  for (const auto& r : runs) {
    out +=
        fmt::format("{:<34} {:<22} {:<6} {:<12} {:8.1f}{}\n", r.id, r.unit, base::ToUpper(r.device),
                    r.backend, r.tok_per_sec, r.error.empty() ? "" : "  (failed)");
  }
  return inv.Write(out);
}

base::Status ShowLogs(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Args::Max(1) allows zero or one argument: one names a run, none lists the history.
  if (inv.args().size() == 1) return ShowLog(inv, st, inv.arg(0));
  return ShowRuns(inv, st);
}

}  // namespace

extern const Command kLogsCmd{
    .use = "logs [run-id]",
    .short_help = "Show run history, or one run's output",
    .args = Args::Max(1),
    .flags = kJsonOnlyFlags,
    .run = ShowLogs,
};

}  // namespace kelto::cmd
