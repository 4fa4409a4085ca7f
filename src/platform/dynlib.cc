/*
 * Opens a shared library by trying candidate names in order with dlopen, and looks up symbols in
 * it through the kept handle with dlsym.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kelto::platform {

base::Result<SharedLibrary> SharedLibrary::Open(std::initializer_list<const char*> names) {
  std::string why;
  for (const char* name : names) {
    if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(h);
    const char* err = ::dlerror();
    // Only the first failure is kept, so the message names the preferred library rather than the
    // last fallback.
    if (why.empty()) why = std::string("load ") + name + ": " + (err ? err : "not found");
  }
  return base::Fail(why, base::Code::kNotFound);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kelto::platform
