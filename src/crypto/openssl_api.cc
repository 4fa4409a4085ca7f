#include "crypto/openssl_api.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/dynlib.h"

namespace kelto::crypto::ossl {

const Api& Get() {
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    auto lib = platform::SharedLibrary::Open({"libcrypto.so.3"});
    if (!lib) {
      why = lib.error().message();
    } else {
#define KELTO_OPENSSL_BIND(name)                                      \
  api.name = reinterpret_cast<decltype(&::name)>(lib->Symbol(#name)); \
  if (api.name == nullptr && why.empty()) why = "load libcrypto.so.3: no symbol " #name;
      KELTO_OPENSSL_FUNCTIONS(KELTO_OPENSSL_BIND)
#undef KELTO_OPENSSL_BIND
    }
    if (!why.empty()) {
      std::fprintf(stderr, "kelto: %s\n", why.c_str());
      std::fflush(stderr);
      ::_exit(127);
    }
  });
  return api;
}

}  // namespace kelto::crypto::ossl
