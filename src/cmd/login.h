#pragma once

// The small rules of `login`, `logout` and `whoami`, shared with the
// studio (which opens its page with OpenBrowser).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelto::cmd {

// The registry host of the command's arguments: the one argument without a
// leading "https://", then "http://", then one trailing "/"; the default
// registry service's host when there is none.
std::string HostArg(const std::vector<std::string>& args);

// "http://" and the host for localhost, 127.0.0.1 and ::1 (any port),
// "https://" and the host for every other.
std::string BaseURL(std::string_view host);

// Whether a sign-in link the registry sent may be shown and opened: an
// address with a host, no user information, no control characters, over
// https (or http to localhost, 127.0.0.1 or ::1).
bool SafeLoginLink(std::string_view link);

// The default device name: user@host, the host alone without a user name,
// "kelto CLI" without a host name.
std::string ClientName();

// `text`, or "-" when it is empty.
std::string OrDash(std::string_view text);

// Opens `url` in the desktop's browser without waiting; the error is only
// that of starting the opener.
base::Status OpenBrowser(std::string_view url);

}  // namespace kelto::cmd
