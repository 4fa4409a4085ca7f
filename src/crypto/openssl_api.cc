/*
 * Opens libcrypto.so.3 once per process and fills one static Api table, with a field for each
 * listed name. Later calls return that table, or the same first error, with no retry.
 */
#include "crypto/openssl_api.h"

#include <mutex>
#include <string>

#include "platform/dynlib.h"

namespace kelto::crypto::ossl {

base::Result<const Api*> Load() {
  static Api api;
  static std::string why;
  static std::once_flag once;
  std::call_once(once, [] {
    auto lib = platform::SharedLibrary::Open({"libcrypto.so.3"});
    if (!lib) {
      why = lib.error().message();
      return;
    }
// Binding goes on past a missing symbol, but only the first missing one is named in the error.
#define KELTO_OPENSSL_BIND(name)                                      \
  api.name = reinterpret_cast<decltype(&::name)>(lib->Symbol(#name)); \
  if (api.name == nullptr && why.empty()) why = "load libcrypto.so.3: no symbol " #name;
    KELTO_OPENSSL_FUNCTIONS(KELTO_OPENSSL_BIND)
#undef KELTO_OPENSSL_BIND
  });
  if (!why.empty()) return base::Fail(why, base::Code::kNotFound);
  return &api;
}

}  // namespace kelto::crypto::ossl
