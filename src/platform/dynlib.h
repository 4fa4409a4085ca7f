#pragma once

#include <string>

#include "base/error.h"

namespace kelto::platform {

// A shared library loaded at run time, for libraries that are costly to load
// at start-up and needed only by some commands. Never unloaded.
class SharedLibrary {
 public:
  // Loads the first of `names` that the dynamic loader finds. Fails with
  // "load <name>: <why>".
  static base::Result<SharedLibrary> Open(std::initializer_list<const char*> names);
  // The address of a symbol, or nullptr.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace kelto::platform
