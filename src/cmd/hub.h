#pragma once

// What the hub commands share with each other: the group's flags, the
// catalog loader every catalog command calls, and the texts that describe a
// release.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cmd/command.h"
#include "hub/catalog.h"
#include "hub/fetch.h"

namespace kelto::cmd {

// The hub group's persistent flags.
inline constexpr StringFlag kHubCatalogFlag{
    "--catalog", "catalog URL or file (default: the official catalog, or $KELTOVAN_HUB_CATALOG)"};
inline constexpr BoolFlag kHubOfflineFlag{"--offline",
                                          "use only the catalog already verified on this computer"};
// The flags of hub install and hub update.
inline constexpr StringFlag kHubFromFlag{"--from",
                                         "install from a source archive already on this computer"};
inline constexpr BoolFlag kHubInstallYesFlag{
    "-y,--yes", "accept the model download and the permissions the app declares"};
inline constexpr BoolFlag kHubUpdateYesFlag{"-y,--yes",
                                            "accept the permissions the new release declares"};

// The verified catalog a hub command works on, and the store root.
struct HubCatalog {
  hub::Loaded catalog;
  std::string root;
};

// The catalog loader: opens the store and loads the catalog that the hub
// group's persistent --catalog and --offline name (hub::Source::Load),
// cancelled by the invocation's context. A stale copy standing in for a
// failed fetch is noted on standard error: "note: could not refresh the
// catalog (<why>); using the copy verified YYYY-MM-DD HH:MM" (local time).
// Only search, info, install and update load the catalog.
base::Result<HubCatalog> LoadHubCatalog(const Invocation& inv);

// The release block of `hub info`: version, model, memory, needs, the
// publisher's tests and gate, changes; one line each, in that order.
std::string ReleaseBlock(const hub::Release& r);
// "access: <capabilities>" (or what an app without any may do), then
// "; secrets: <names>" when it declares secrets.
std::string Permissions(const hub::Release& r);
// The MODEL column of `hub search`: "" without a model; "needs: ollama pull
// <ref>" or "downloads <size>" when the model is not on this computer;
// "<ref> ready" or "model ready" when it is.
std::string ModelState(const hub::Release& r);
// The handlers of hub install, update, run and test (hub_install.cc).
base::Status HubInstallCmd(Invocation& inv);
base::Status HubUpdateCmd(Invocation& inv);
base::Status HubRunCmd(Invocation& inv);
base::Status HubTestCmd(Invocation& inv);

// " (<size>)" for a count above 0, else "".
std::string ModelSize(int64_t bytes);

}  // namespace kelto::cmd
