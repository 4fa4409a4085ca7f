// The studio's application menu entry (Linux): a desktop entry that opens a
// workspace in an app window and stops the studio when the window closes.

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/studio.h"
#include "platform/process.h"

namespace kelto::cmd {
namespace {

constexpr char kEntryName[] = "keltovan-studio.desktop";

// Characters that make an argument need quotes in an Exec value.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::string ApplicationsDir() {
  std::string data = base::Getenv("XDG_DATA_HOME");
  if (data.empty() || !base::IsAbsPath(data))
    data = base::JoinPath(base::HomeDir(), ".local/share");
  return base::JoinPath(data, "applications");
}

}  // namespace

base::Result<std::string> DesktopExec(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    for (unsigned char c : arg)
      if (c < 0x20 || c == 0x7f)
        return base::Errorf("{} cannot be named in an application menu entry", base::Quote(arg));
    std::string quoted;
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quote) quoted += '"';
    for (char c : arg) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
      // A lone "%" would start a field code.
      if (c == '%') quoted += '%';
      quoted += c;
    }
    if (quote) quoted += '"';
    if (!line.empty()) line += ' ';
    line += quoted;
  }
  // The value is a string first: its backslashes are escaped once more.
  std::string value;
  for (char c : line) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

base::Status LauncherCommand(Invocation& inv, const std::string& workspace, bool remove) {
#if defined(_WIN32)
  (void)inv;
  (void)workspace;
  (void)remove;
  return base::Errorf(
      "the application menu entry is available on Linux; on {} run `{} studio --app "
      "--workspace <folder>`",
      "windows", "kelto");
#else
  const std::string entry = base::JoinPath(ApplicationsDir(), kEntryName);
  if (remove) {
    if (!base::Exists(entry)) return inv.Write("KeltoVan Studio is not in the application menu.\n");
    KELTO_TRY(base::RemoveFile(entry));
    return inv.Write(
        fmt::format("Removed KeltoVan Studio from the application menu ({}).\n", entry));
  }
  const std::string folder =
      base::AbsPath(workspace.empty() ? base::JoinPath(base::HomeDir(), "KeltoVan") : workspace);
  KELTO_TRY_ASSIGN(std::string exe, platform::ExecutablePath());
  KELTO_TRY_ASSIGN(std::string exec, DesktopExec({exe, "studio", "--app", "--quit-when-closed",
                                                  "--from-launcher", "--workspace", folder}));
  const std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KeltoVan Studio\n"
      "Comment=Build a workflow on a canvas\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Development;\n",
      exec);
  KELTO_TRY(base::MakeDirs(ApplicationsDir(), 0755));
  KELTO_TRY(base::WriteFileAtomic(entry, text, 0644));
  return inv.Write(fmt::format("Added KeltoVan Studio to the application menu ({}); it opens {}.\n",
                               entry, folder));
#endif
}

}  // namespace kelto::cmd
