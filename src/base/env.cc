/*
 * Thin readers of the process environment, and of the password database for the home folder.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace kelto::base {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so the fallback is used.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // Guards against a null environ as well as stopping at its null terminator.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Uses a fixed 4096-byte buffer; if the lookup fails or finds no entry, the result is "".
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_dir;
  return "";
}

}  // namespace kelto::base
