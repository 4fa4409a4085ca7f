// fleet: releases of units to enrolled hosts through the fleet control
// service.

#include "cmd/fleet.h"

#include <algorithm>
#include <string>

#include "unit/remote.h"

namespace kelto::cmd {

base::Result<fleet::Client> FleetAdmin(std::string_view reference) {
  KELTO_TRY_ASSIGN(fleet::Client client, fleet::NewClient(reference, ""));
  std::string_view host = reference.substr(0, reference.find('/'));
  client.token = unit::RegistryToken(host);
  if (client.token.empty())
    return base::Fail("sign in with kelto login before managing the fleet",
                      base::Code::kPermission);
  return client;
}

base::Result<fleet::Client> FleetOrgClient(std::string_view text) {
  if (std::count(text.begin(), text.end(), '/') != 1)
    return base::Fail("organization must be registry/organization", base::Code::kInvalid);
  return FleetAdmin(std::string(text) + "/fleet");
}

}  // namespace kelto::cmd
