#pragma once

// A unit's secrets and configuration, injected into the child processes of
// one run.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"
#include "runpath/unit.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace kelto::runpath {

// The unit's secrets and configuration for its child processes. A unit that
// declares neither gets an empty injection without the secret store being
// opened; otherwise the home's secret store injects them for `device` (its
// errors, a missing required secret among them, come back unchanged). The
// caller closes the injection when its run ends.
base::Result<secrets::Injection> InjectFor(const store::Store& st, const manifest::Manifest& m,
                                           std::string_view device);

// InjectFor, with the injection's files removed through `cleanups` when the
// run ends.
base::Result<std::shared_ptr<secrets::Injection>> Inject(const store::Store& st,
                                                         const manifest::Manifest& m,
                                                         std::string_view device,
                                                         Cleanups& cleanups);

}  // namespace kelto::runpath
