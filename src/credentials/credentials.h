#pragma once

// Stored registry logins: credentials.json in the home directory, one entry
// per registry host. The file holds access tokens and is for its owner
// alone: it is written with mode 0600 in a folder made with mode 0700, and a
// file that group or others may access is refused when read.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fields.h"

namespace kelto::credentials {

// One stored login.
struct Entry {
  std::string token;    // the access token, used as the registry password
  std::string org;      // the organisation the login belongs to
  std::string scope;    // the scope the registry granted
  std::string account;  // the client name the sign-in recorded

  template <typename V>
  void Fields(V& v) {
    v("token", token);
    v("org", org, base::kOmitEmpty);
    v("scope", scope, base::kOmitEmpty);
    v("account", account, base::kOmitEmpty);
  }

  bool operator==(const Entry&) const = default;
};

// The text of the refusal of a file that others may read; errors carrying
// it have code kPermission and this reason.
inline constexpr std::string_view kErrAccessible = "credentials file is accessible by other users";
// Whether `err` is that refusal.
bool IsAccessible(const base::Error& err);

// The registry key of a host: surrounding white space and one trailing "/"
// removed, lower-cased.
std::string Normalize(std::string_view host);

// $KELTOVAN_HOME/credentials.json, or ~/.keltovan/credentials.json when
// KELTOVAN_HOME is unset or empty. Creates nothing.
base::Result<std::string> Path();

// The entry of `host`; found (the bool) only when it exists with a token.
base::Result<std::pair<Entry, bool>> Lookup(std::string_view host);

// Stores or replaces the entry of `host`, keeping the others. A file that
// others could read is read anyway (so its entries stay) and rewritten
// owner-only.
base::Status Save(std::string_view host, std::string_view token, std::string_view org,
                  std::string_view scope, std::string_view account);

// Removes the entry of `host`; false (and nothing written) when it had none.
base::Result<bool> Delete(std::string_view host);

}  // namespace kelto::credentials
