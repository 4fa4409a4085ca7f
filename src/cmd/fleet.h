#pragma once

// The operator's side of the fleet commands: control-service clients made
// from a command's reference and the signed-in registry credential.

#include <string_view>

#include "base/error.h"
#include "fleet/client.h"

namespace kelto::cmd {

// The admin client of a full fleet reference "registry/org/repository",
// with the registry password of that registry host (the environment's, else
// the stored login's). Without one it fails with "sign in with kelto login
// before managing the fleet"; nothing is sent either way.
base::Result<fleet::Client> FleetAdmin(std::string_view reference);

// The admin client of "registry/organization" alone (its repository is
// "fleet"); text without exactly one "/" gives "organization must be
// registry/organization".
base::Result<fleet::Client> FleetOrgClient(std::string_view text);

}  // namespace kelto::cmd
