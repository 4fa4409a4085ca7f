#pragma once

// Installed apps at work: an app's form (its own descriptor or the default
// one), the form's sample texts and sample documents, the acceptance report
// recorded on this computer, runs of the app on the values a user submitted,
// and answers saved as text files in the user's Downloads folder.
//
// A plain app runs as a child of the studio's own executable, `run <version
// folder> --json`, in a temporary "studio-app-*" folder holding the prompt
// and the attached input; an app whose form binds a document collection
// asks that collection through the documents commands. Every route takes
// the app id through HubState::Installed, so an id that is not an app id
// never reaches a path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appui/appui.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpd/router.h"
#include "hub/installed.h"
#include "studio/editor.h"
#include "studio/hub_state.h"
#include "studio/shared.h"

namespace kelto::studio {

// The largest run request, the most a run may print, and how long it may
// take.
inline constexpr uint64_t kMaxAppRunBody = 1572864;
inline constexpr uint64_t kMaxAppOutput = 1048576;
inline constexpr std::chrono::seconds kAppRunLimit{600};
// The token limit of an app whose form sets none.
inline constexpr int64_t kAppDefaultTokens = 512;

// An installed app opened for its page.
struct OpenedApp {
  hub::Installed record;
  // The form: the app's own, or the default form titled with the app's
  // name; none when the app's form cannot be shown (then `ui_error` says
  // why).
  std::optional<appui::Descriptor> ui;
  std::string ui_error;
  // The app as My Apps shows it, judged against the catalog it was
  // installed from.
  base::Json view;
};

// Opens `app_id`: its record (the errors of HubState::Installed), its view
// against the stored verified copy of the catalog the app came from (none
// when that cannot be loaded), and its form.
base::Result<OpenedApp> OpenApp(const HubState& hub, const base::Context& ctx,
                                std::string_view app_id);

// What a plain app's run is given: the prompt file and the attached input
// file ("" for none) and the input's byte budget.
struct AppRunFiles {
  std::string prompt_file;
  std::string input_file;
  int64_t input_max_bytes = 0;
};

// The arguments of the child that runs the app in `app_dir`: "run", the
// folder, "--json", "-n" and the form's token limit (512 when it sets none),
// then "--prompt-file" with a prompt, "--input" with an input, and
// "--input-max-bytes" beside "--input" when the budget is above 0.
std::vector<std::string> AppRunArgs(const std::string& app_dir, int64_t max_tokens,
                                    const AppRunFiles& files);

// The name an answer of `app_id` saved at `local` is first tried under: the
// slug, "-", the date as YYYY-MM-DD, "-", the time as HHMMSS.
std::string SaveBaseName(std::string_view app_id, const base::Time& local);

// Writes `text` (its trailing line feeds replaced by one) to a new file in
// `folder`: "<base>.txt", else "<base>-1.txt" to "<base>-99.txt", the first
// name nothing holds yet (a link counts as taken and is never followed),
// created with mode 0600. Gives the file's path. Fails with 500 "could not
// save: <error>" (removing a file it could not finish) or 409 "could not
// find a free file name in <folder>".
Answer<std::string> SaveAnswer(const std::string& folder, const std::string& base,
                               std::string_view text);

// The app routes: GET /api/hub/app, /api/hub/app/sample, /api/hub/app/report;
// POST /api/hub/app/run, /api/hub/app/save, /api/hub/app/sample-documents.
// `hub` must outlive the router.
void AddHubAppRoutes(httpd::Router& r, Shared& shared, const HubState& hub);

}  // namespace kelto::studio
