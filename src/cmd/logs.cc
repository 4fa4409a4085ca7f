// The logs command: the run history that runs leave in the home directory,
// or one run's output text.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

base::Status ShowLog(const store::Store& st, const std::string& id) {
  KELTO_TRY_ASSIGN(std::string text, base::ReadFile(st.LogPath(id)));
  return WriteOut(text);
}

base::Status ShowRuns(const store::Store& st, bool json) {
  KELTO_TRY_ASSIGN(std::vector<store::RunRecord> runs, st.Runs());
  if (json) {
    if (runs.empty()) return PrintJSON(nullptr);
    base::Json list = base::Json::array();
    for (const auto& r : runs) list.push_back(store::ToJson(r));
    return PrintJSON(list);
  }
  if (runs.empty()) return WriteOut("No runs yet.\n");
  std::string out =
      fmt::format("{:<34} {:<22} {:<6} {:<12} {:>8}\n", "RUN", "UNIT", "DEV", "BACKEND", "TOK/S");
  for (const auto& r : runs) {
    out +=
        fmt::format("{:<34} {:<22} {:<6} {:<12} {:8.1f}{}\n", r.id, r.unit, base::ToUpper(r.device),
                    r.backend, r.tok_per_sec, r.error.empty() ? "" : "  (failed)");
  }
  return WriteOut(out);
}

}  // namespace

void AddLogsCmd(CLI::App* root) {
  auto json = std::make_shared<bool>(false);
  CLI::App* c = AddCommand(root,
                           Spec{.use = "logs [run-id]",
                                .short_help = "Show run history, or one run's output",
                                .args = Args::Max(1)},
                           [json](const std::vector<std::string>& args) -> base::Status {
                             KELTO_TRY_ASSIGN(store::Store st, store::Open());
                             if (args.size() == 1) return ShowLog(st, args[0]);
                             return ShowRuns(st, *json);
                           });
  c->add_flag("--json", *json, "emit JSON");
}

}  // namespace kelto::cmd
