#pragma once

// The studio command's helpers: the browsers that can open an app window,
// and the application menu entry.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"

namespace kelto::cmd {

// The browsers tried for an app window, in order: under each of the
// variables ProgramFiles, ProgramFiles(x86) and LocalAppData that is set,
// Chrome's, Edge's and Brave's programs; then the command names of Chrome,
// Edge, Chromium and Brave, looked up on PATH.
std::vector<std::string> AppBrowserCandidates();

// The first usable candidate: an absolute one that exists and is no folder,
// or a name found on PATH (its full path).
std::optional<std::string> FindAppBrowser();

// Starts `browser` on `link` in a window of its own ("--app=<link>",
// "--no-first-run", "--no-default-browser-check") without waiting for it.
// Gives whether it started.
bool OpenAppWindow(const std::string& browser, const std::string& link);

// Adds (or with `remove`, removes) the application menu entry "KeltoVan
// Studio" that opens `workspace` (default ~/KeltoVan) in an app window and
// stops the studio when the window closes. Linux only; elsewhere an error
// that says what to run instead.
base::Status LauncherCommand(Invocation& inv, const std::string& workspace, bool remove);

// The desktop entry's Exec value for `argv`: each argument quoted by the
// Desktop Entry rules where it needs it, "%" doubled, and the string-value
// escapes applied. Fails for an argument holding a control character,
// which an entry cannot carry.
base::Result<std::string> DesktopExec(const std::vector<std::string>& argv);

}  // namespace kelto::cmd
