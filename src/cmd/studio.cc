// The studio command: the browser studio on a loopback address, opened in
// the default browser, in an app window, or only printed.

#include "cmd/studio.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "kelto/version.h"
#include "platform/listen.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "store/store.h"
#include "studio/serve.h"

namespace kelto::cmd {
namespace {

constexpr char kStudioAddr[] = "127.0.0.1:7718";
// Has to match the port written in kStudioAddr. LoopbackPortFree tests this number, but the string
// is what gets served, so changing only one of the two would test one port and serve on another.
constexpr int kDefaultPort = 7718;

// The flag's default only shows up in the help text. Studio ignores the flag's value unless the
// user gave it.
constexpr StringFlag kStudioAddrFlag{"--addr", "listen address (loopback only)", kStudioAddr};
// Repeatable. Its values come first in the model folder list, ahead of the folders from
// KELTOVAN_MODEL_DIRS.
constexpr StringsFlag kModelDirFlag{"--model-dir",
                                    "also search this folder for .gguf models (repeatable)"};
constexpr BoolFlag kStudioNoBrowserFlag{"--no-browser",
                                        "print the link instead of opening anything"};
constexpr BoolFlag kStudioAppFlag{"--app", "open in its own window instead of a browser tab"};
constexpr StringFlag kWorkspaceFlag{"--workspace",
                                    "open a folder of workflows instead of a single workflow"};
constexpr BoolFlag kQuitWhenClosedFlag{
    "--quit-when-closed", "stop when the page is closed (for launchers that have no terminal)"};
// This flag, or --remove-launcher, sends Studio straight to LauncherCommand before any folder,
// port or store checks. If both are given, removing wins, because the third argument is the remove
// flag's value.
constexpr BoolFlag kInstallLauncherFlag{
    "--install-launcher", "add KeltoVan Studio to the application menu (Linux) and exit"};
constexpr BoolFlag kRemoveLauncherFlag{"--remove-launcher",
                                       "remove the application menu entry and exit"};
constexpr StringFlag kStudioHubCatalogFlag{
    "--hub-catalog",
    "Hub catalog URL or file (default: the official catalog, or $KELTOVAN_HUB_CATALOG)"};
// What the application menu entry runs: nothing is printed.
constexpr BoolFlag kFromLauncherFlag{"--from-launcher",
                                     "print nothing (for the application menu entry)",
                                     {},
                                     /*hidden=*/true};

#if defined(_WIN32)
// The separator used to split KELTOVAN_MODEL_DIRS, following each platform's PATH list convention.
constexpr char kPathListSeparator[] = ";";
#else
constexpr char kPathListSeparator[] = ":";
#endif

// Output nobody reads: a studio started from the application menu prints
// nothing, so that the link with its token never lands in a session log.
class Discard : public base::Sink {
 public:
  // Drops the text and returns an empty, successful Status, so the open callback's KELTO_TRY never
  // fails on this sink.
  base::Status Write(std::string_view) override { return {}; }
};

// The steps run in order: launcher flags, then the folder, address, store and model folders. Then
// studio::Serve runs until the context ends, calling opts.open once it has links to show.
base::Status Studio(Invocation& inv) {
  // Read first because both the launcher branch and the project choice depend on it.
  const std::string& workspace = inv.Get(kWorkspaceFlag);
  // 1. The launcher is all these flags do.
  if (inv.Get(kInstallLauncherFlag) || inv.Get(kRemoveLauncherFlag))
    return LauncherCommand(inv, workspace, inv.Get(kRemoveLauncherFlag));

  // 2-3. One project folder, or a workspace.
  if (!inv.args().empty() && !workspace.empty())
    return base::Fail("give a folder or --workspace, not both");
  // Stays empty when a workspace is given, so ServeOptions receives exactly one non-empty folder.
  std::string project;
  if (workspace.empty()) {
    // With no argument the current folder "." is used. Args::Max(1) caps the count at one.
    project = inv.args().empty() ? "." : inv.arg(0);
    // Checked before the port probe and the store open, so a wrong folder fails without side
    // effects.
    if (!base::IsDir(project)) return base::Errorf("{} is not a folder", project);
  }

  // 4. The usual port when it is free, else any free one; an address given
  // on the command line is used as it is.
  std::string addr = inv.Get(kStudioAddrFlag);
  if (!inv.Given(kStudioAddrFlag)) {
    addr = kStudioAddr;
    // Port 0 lets the system pick any free loopback port. The link that gets printed is whatever
    // studio::Serve passes to opts.open.
    if (!platform::LoopbackPortFree(kDefaultPort)) addr = "127.0.0.1:0";
  }

  // 5. The home directory.
  KELTO_TRY_ASSIGN(store::Store st, store::Open());

  // 6. Model folders: each --model-dir whole, then the environment's list.
  std::vector<std::string> model_dirs = inv.Get(kModelDirFlag);
  // Empty segments, such as the one between doubled separators in "/a::/b", are skipped. That
  // example yields "/a" and "/b".
  for (const std::string& d : base::Split(base::Getenv("KELTOVAN_MODEL_DIRS"), kPathListSeparator))
    if (!d.empty()) model_dirs.push_back(d);

  // Lives on the stack for the whole call. `out` may refer to it, and the open callback holds
  // `out` by reference until studio::Serve returns.
  Discard discard;
  // Only the link message is silenced. Errors still go to inv.err() through .output.
  base::Sink& out = inv.Get(kFromLauncherFlag) ? discard : inv.out();
  const bool no_browser = inv.Get(kStudioNoBrowserFlag);
  const bool app = inv.Get(kStudioAppFlag);
  // no_browser and app are copied into the callback, while `out` is captured by reference.
  studio::ServeOptions opts{
      .open = [&out, no_browser, app](const std::string& print_link,
                                      const std::string& open_link) -> base::Status {
        // The link is always written first, even when a window or tab is then opened. print_link
        // and open_link are separate strings supplied by studio::Serve.
        KELTO_TRY(out.Write(
            fmt::format("KeltoVan Studio \u2192 {}\nPress Ctrl+C to stop.\n", print_link)));
        // --no-browser takes precedence over --app.
        if (no_browser) return {};
        if (app) {
          // Counts as done only when a browser is found and StartDetached succeeds. Otherwise a
          // note is printed and the default browser is used instead.
          if (auto browser = FindAppBrowser(); browser && OpenAppWindow(*browser, open_link))
            return {};
          KELTO_TRY(out.Write(
              "No Chrome, Edge, Chromium or Brave found for an app window; using your default "
              "browser.\n"));
        }
        // Its Status goes back to studio::Serve.
        return platform::OpenURL(open_link);
      },
      .project_dir = project,
      .workspace_dir = workspace,
      .addr = addr,
      .store = std::move(st),
      .quit_when_closed = inv.Get(kQuitWhenClosedFlag),
      .model_dirs = std::move(model_dirs),
      .version = kVersion,
      .hub_catalog = inv.Get(kStudioHubCatalogFlag),
      .output = &inv.err(),
  };
  // 7-8. Interrupt and terminate end the context; the studio stops with it.
  return studio::Serve(inv.ctx(), opts);
}

constexpr Flag kStudioFlags[] = {
    kStudioAddrFlag,       kModelDirFlag,       kStudioNoBrowserFlag, kStudioAppFlag,
    kWorkspaceFlag,        kQuitWhenClosedFlag, kInstallLauncherFlag, kRemoveLauncherFlag,
    kStudioHubCatalogFlag, kFromLauncherFlag,
};

}  // namespace

// Fixed-path candidates come first, three per set variable, then the eight command names. With all
// three variables set that makes 9 paths plus 8 names, 17 in all.
std::vector<std::string> AppBrowserCandidates() {
  std::vector<std::string> out;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    const std::string dir = base::Getenv(var);
    // An unset or empty variable is skipped, so no path like "\Google\..." is produced.
    if (dir.empty()) continue;
    for (const char* rel :
         {"Google\\Chrome\\Application\\chrome.exe", "Microsoft\\Edge\\Application\\msedge.exe",
          "BraveSoftware\\Brave-Browser\\Application\\brave.exe"})
      out.push_back(dir + "\\" + rel);
  }
  // Elsewhere the browsers' own command names, looked up on PATH.
  for (const char* name :
       {"google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
        "chromium", "chromium-browser", "brave-browser", "brave"})
    out.emplace_back(name);
  return out;
}

std::optional<std::string> FindAppBrowser() {
  for (const std::string& c : AppBrowserCandidates()) {
    // Absolute candidates are checked on disk. Bare names are resolved through LookPath.
    if (base::IsAbsPath(c)) {
      // Only requires something that exists and is not a folder. Whether it can be executed is not
      // checked.
      if (base::Exists(c) && !base::IsDir(c)) return c;
      continue;
    }
    // Returns the full path LookPath found, not the bare name.
    if (auto found = platform::LookPath(c)) return *found;
  }
  // When nothing is found, Studio's open callback prints its note and falls back to the default
  // browser.
  return std::nullopt;
}

// True as soon as StartDetached gives a value. The browser is not waited on, so one that exits
// right away still counts as opened.
bool OpenAppWindow(const std::string& browser, const std::string& link) {
  return platform::StartDetached(
             {browser, "--app=" + link, "--no-first-run", "--no-default-browser-check"})
      .has_value();
}

// Args::Max(1) allows the optional project folder. kStop ties the studio's lifetime to interrupt
// and terminate.
extern const Command kStudioCmd{
    .use = "studio [dir]",
    .short_help = "Build a workflow on a canvas",
    .long_help =
        "Open the workflow editor on a project folder (default: the current one). Drag\n"
        "agents onto the canvas, drag a model from your machine onto an agent, and drag\n"
        "from one agent to another to send its output there. Press Run to watch it work.\n"
        "Studio edits the same kelto-compose.yaml that 'kelto compose validate' and\n"
        "'kelto compose up' use, and a unit per agent under agents/.\n\n"
        "The editor is a local web page. It listens on a loopback address only, needs an\n"
        "access token, and can only read and write a few files inside the project folder.\n\n"
        "With --app it opens in its own window, without browser toolbars, using Chrome,\n"
        "Edge, Chromium or Brave when one is installed.\n\n"
        "With --workspace the editor opens on a folder of workflows instead of one\n"
        "workflow: it lists them, and creates new ones inside it. --install-launcher adds\n"
        "KeltoVan Studio to your application menu (Linux), opening that workspace in its\n"
        "own window and stopping when the window is closed.",
    .args = Args::Max(1),
    .flags = kStudioFlags,
    .run = Studio,
    // Interrupt and terminate stop the studio, and its children with it.
    .signals = Signals::kStop,
};

}  // namespace kelto::cmd
