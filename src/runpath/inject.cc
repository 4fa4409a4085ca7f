/*
 * Injects a unit's secrets and configuration for one run. Inject moves InjectFor's result into a
 * shared_ptr so that the caller and the cleanup act on the same injection.
 */
#include "runpath/inject.h"

#include <utility>

#include "base/duration.h"

namespace kelto::runpath {

base::Result<secrets::Injection> InjectFor(const store::Store& st, const manifest::Manifest& m,
                                           std::string_view device) {
  if (m.secrets.empty() && m.config.empty()) return secrets::Injection();
  KELTO_TRY_ASSIGN(secrets::Store sec, secrets::Open(st));
  // Zero grace: the store's default; no folder given: the injection makes
  // and owns its own for mounted secrets.
  return sec.Inject(m, device, base::Duration(0), "");
}

base::Result<std::shared_ptr<secrets::Injection>> Inject(const store::Store& st,
                                                         const manifest::Manifest& m,
                                                         std::string_view device,
                                                         Cleanups& cleanups) {
  KELTO_TRY_ASSIGN(secrets::Injection injection, InjectFor(st, m, device));
  auto shared = std::make_shared<secrets::Injection>(std::move(injection));
  // The lambda holds a reference, so the injection outlives the caller's pointer until the
  // cleanups run.
  cleanups.Add([shared] { shared->Close(); });
  return shared;
}

}  // namespace kelto::runpath
