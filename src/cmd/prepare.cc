#include "cmd/prepare.h"

namespace kelto::cmd {

base::Result<secrets::Injection> InjectFor(const store::Store& st, const manifest::Manifest& m,
                                           std::string_view device) {
  if (m.secrets.empty() && m.config.empty()) return secrets::Injection();
  KELTO_TRY_ASSIGN(secrets::Store sec, secrets::Open(st));
  // Zero grace: the store's default; no folder given: the injection makes
  // and owns its own for mounted secrets.
  return sec.Inject(m, device, base::Duration(0), "");
}

}  // namespace kelto::cmd
