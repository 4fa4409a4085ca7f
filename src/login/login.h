#pragma once

// The device sign-in client: the OAuth 2.0 Device Authorization Grant
// (RFC 8628) on two endpoints of a registry host. Start asks for a device
// code ("/oauth/device/code"); Poll asks "/oauth/token" every interval until
// the user approves the sign-in in a browser, denies it, or the code
// expires.
//
// The device code is the secret the token exchange rests on: requests
// follow no redirect, so it never reaches another host or travels over a
// weaker scheme. A redirect answer fails like any other unexpected answer.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "http/client.h"

namespace kelto::login {

// The answer to a device-code request.
struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds

  template <typename V>
  void Fields(V& v) {
    v("device_code", device_code);
    v("user_code", user_code);
    v("verification_uri", verification_uri);
    v("verification_uri_complete", verification_uri_complete);
    v("expires_in", expires_in);
    v("interval", interval);
  }
};

// The answer to an approved sign-in.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string scope;  // "pull" means pull only
  std::string org;    // the organisation the login belongs to

  template <typename V>
  void Fields(V& v) {
    v("access_token", access_token);
    v("token_type", token_type);
    v("scope", scope);
    v("org", org);
  }
};

// An OAuth error answer.
struct OAuthError {
  std::string error;
  std::string description;

  template <typename V>
  void Fields(V& v) {
    v("error", error);
    v("error_description", description);
  }
  // The description, or the code when there is none, with what could steer
  // a terminal escaped (base::EscapeUnprintable).
  std::string Describe() const;
};

// Waits `d` or until `ctx` ends; gives the context's error when it ended
// first.
using SleepFn = std::function<base::Status(const base::Context& ctx, std::chrono::seconds d)>;
using NowFn = std::function<std::chrono::steady_clock::time_point()>;

base::Status Sleep(const base::Context& ctx, std::chrono::seconds d);

// The fixed failure texts.
inline constexpr std::string_view kErrIncomplete =
    "the registry returned an incomplete device code";
inline constexpr std::string_view kErrExpired = "the code expired before it was approved";
inline constexpr std::string_view kErrDenied = "the request was denied";
inline constexpr std::string_view kErrNoToken = "the registry approved the login but sent no token";
inline constexpr std::string_view kErrUnsafeCode =
    "the registry returned a user code with control characters; refusing to continue";
inline constexpr std::string_view kErrUnsafeToken =
    "the registry's login holds control characters (in its token, organisation or scope); "
    "nothing was stored";

// The largest answer read; what is beyond is not read, so a longer answer
// fails to decode.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Client {
  // Scheme, host and optional port of the registry; one trailing "/" is
  // ignored.
  std::string base_url;
  // The client used; when null, http::Default() with a 30-second limit on
  // each request.
  http::Client* http = nullptr;
  // The wait between polls; Sleep when empty.
  SleepFn sleep;
  // The clock the code's expiry is measured on; the steady clock when empty.
  NowFn now;

  // Asks for a device code for the device called `client_name`. Errors:
  // those of Post, "could not start sign-in: <description>", "the registry
  // returned an incomplete device code", kErrUnsafeCode for a user code
  // that is not base::Printable. An interval of zero or less becomes 5
  // seconds.
  base::Result<DeviceAuth> Start(const base::Context& ctx, std::string_view client_name) const;

  // Waits for approval: one interval before each token request, 5 seconds
  // more for every "slow_down". Errors: the context's, those of Post, the
  // fixed texts above, "the request was denied: <description>",
  // "sign-in failed: <description>"; kErrUnsafeToken for an approved login
  // whose token, organisation or scope is not base::Printable. Texts the
  // registry wrote reach error messages escaped.
  base::Result<Token> Poll(const base::Context& ctx, const DeviceAuth& auth) const;

  // POSTs `form` (form-encoded, keys in byte order) to `path` and decodes an
  // answer below 400 into `success`, one of 400 or above into the returned
  // OAuth error. Errors: the transport's unchanged, "unexpected response
  // from <path>: <why>", "<path> returned HTTP <status>".
  base::Result<std::optional<OAuthError>> Post(const base::Context& ctx, std::string_view path,
                                               const std::map<std::string, std::string>& form,
                                               DeviceAuth* success) const;
  base::Result<std::optional<OAuthError>> Post(const base::Context& ctx, std::string_view path,
                                               const std::map<std::string, std::string>& form,
                                               Token* success) const;

 private:
  template <typename T>
  base::Result<std::optional<OAuthError>> PostAs(const base::Context& ctx, std::string_view path,
                                                 const std::map<std::string, std::string>& form,
                                                 T* success) const;
};

// The form encoding of `form`: keys in byte order, keys and values
// percent-encoded ("+" for a space).
std::string EncodeForm(const std::map<std::string, std::string>& form);

}  // namespace kelto::login
