#pragma once

// The fleet commands' shared pieces: control-service clients made from a
// command's reference and the signed-in registry credential, and the
// printed form of a release record.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "fleet/attest.h"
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

// The warnings of publishing `digest` to the channel of the fleet reference
// `reference`: the artifact's model candidates against the memory of each
// of the channel's hosts (fleet::PublishWarnings). When the artifact or the
// hosts cannot be read, the one warning "could not check the artifact
// against this channel's hosts: <cause>". Never fails.
std::vector<std::string> ReleaseWarnings(const base::Context& ctx, const fleet::Client& client,
                                         std::string_view reference, std::string_view channel,
                                         std::string_view digest);

// Writes the record with the verdict on each report (fleet::Verify) to
// `out`, then fails with "%d of %d report(s) could not be verified" when
// any report did not verify. Texts that come from the record are written as
// they are, unless they hold control or other unprintable characters: those
// are written quoted, with escapes, so no record can move the cursor or
// rewrite a line.
base::Status PrintRecord(base::Sink& out, const fleet::Record& record);

// The lines of a candidate selection.
base::Status PrintSelection(base::Sink& out, const fleet::Selection& selection);

}  // namespace kelto::cmd
