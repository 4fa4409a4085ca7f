/*
 * Runs the device sign-in: Start posts for a device code, then Poll repeatedly posts that code to
 * the token endpoint until an answer ends the loop. Both go through Post, which forwards to the
 * PostAs template. PostAs form-encodes the request, sends it without redirects and keeps at most
 * kMaxAnswerBytes of the answer. It then decodes a status below 400 into the caller's record and
 * anything else into an OAuthError. Poll's wait and clock come from the Client when set, so tests
 * can replace them; otherwise Sleep and the steady clock are used.
 */
#include "login/login.h"

#include <fmt/format.h>

#include <thread>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace kelto::login {
namespace {

// Start uses this when the registry sends an interval of zero or less; kSlowDownStep is added in
// Poll on each slow_down, so two slow_downs turn 5 s into 15 s.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
// How long past its announced expiry a code is still polled.
constexpr std::chrono::seconds kExpiryGrace{10};
constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

std::string OAuthError::Describe() const {
  return base::EscapeUnprintable(description.empty() ? error : description);
}

// std::map iterates keys in byte order, so the body is deterministic: {b: "x y", a: "1"} encodes
// as a=1&b=x+y.
std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k, base::SpaceAs::kPlus) + "=" +
           base::QueryEscape(v, base::SpaceAs::kPlus);
  }
  return out;
}

base::Status Sleep(const base::Context& ctx, std::chrono::seconds d) {
  // WaitFor returning true means the context ended before d passed; its error is passed on so that
  // Poll stops.
  if (ctx.WaitFor(d)) return base::Unexpected(*ctx.Err());
  return {};
}

template <typename T>
base::Result<std::optional<OAuthError>> Client::PostAs(
    const base::Context& ctx, std::string_view path, const std::map<std::string, std::string>& form,
    T* success) const {
  std::string base = base_url;
  if (base.ends_with('/')) base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = EncodeForm(form);
  req.max_redirects = 0;  // the device code goes nowhere else
  http::Client* client = http;
  if (client == nullptr) {
    // The 30-second timeout is set only on the default client; a caller-supplied client keeps its
    // own limits.
    client = &http::Default();
    req.timeout = kRequestTimeout;
  }
  int status = 0;
  // The first kMaxAnswerBytes of the answer; the transfer stops there.
  base::StringSink kept;
  base::LimitedSink body(kept, kMaxAnswerBytes, base::Error("answer larger than the limit"));
  auto resp = client->Stream(
      ctx, req,
      [&](const http::Response& head) -> base::Result<http::BodyMode> {
        status = head.status;
        return http::BodyMode::kStream;
      },
      body);
  if (!resp) {
    // A transport error is passed on unchanged unless the only failure was the size limit after a
    // head arrived; in that case the truncated bytes go on to be decoded like any answer.
    if (!body.over() || status == 0) return base::Unexpected(resp.error());
  } else {
    status = resp->status;
  }

  auto decode = [&](auto* record) -> base::Status {
    KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(kept.data()));
    return base::DecodeJson(j, record);
  };
  if (status < 400) {
    // The decoder may quote the answer's own bytes.
    if (auto ok = decode(success); !ok) {
      return base::Errorf("unexpected response from {}: {}", path,
                          base::EscapeUnprintable(ok.error().message()));
    }
    return std::optional<OAuthError>{};
  }
  OAuthError oauth;
  // An error answer counts as an OAuth error only if it decodes and names an error code; otherwise
  // only the path and status are reported, e.g. "/oauth/token returned HTTP 502".
  if (decode(&oauth) && !oauth.error.empty()) return std::optional<OAuthError>{std::move(oauth)};
  return base::Errorf("{} returned HTTP {}", path, status);
}

base::Result<std::optional<OAuthError>> Client::Post(const base::Context& ctx,
                                                     std::string_view path,
                                                     const std::map<std::string, std::string>& form,
                                                     DeviceAuth* success) const {
  return PostAs(ctx, path, form, success);
}

base::Result<std::optional<OAuthError>> Client::Post(const base::Context& ctx,
                                                     std::string_view path,
                                                     const std::map<std::string, std::string>& form,
                                                     Token* success) const {
  return PostAs(ctx, path, form, success);
}

base::Result<DeviceAuth> Client::Start(const base::Context& ctx,
                                       std::string_view client_name) const {
  DeviceAuth auth;
  KELTO_TRY_ASSIGN(auto oauth, Post(ctx, "/oauth/device/code",
                                    {{"client_name", std::string(client_name)}}, &auth));
  if (oauth) return base::Errorf("could not start sign-in: {}", oauth->Describe());
  if (auth.device_code.empty() || auth.user_code.empty())
    return base::Fail(std::string(kErrIncomplete), base::Code::kInvalid);
  // The code is shown on the terminal: nothing in it may steer the terminal.
  if (!base::Printable(auth.user_code))
    return base::Fail(std::string(kErrUnsafeCode), base::Code::kInvalid);
  if (auth.interval <= 0) auth.interval = kDefaultInterval.count();
  return auth;
}

base::Result<Token> Client::Poll(const base::Context& ctx, const DeviceAuth& auth) const {
  SleepFn wait = sleep ? sleep : SleepFn(Sleep);
  NowFn clock = now ? now : NowFn([] { return std::chrono::steady_clock::now(); });
  std::chrono::seconds interval{auth.interval};
  // Expiry is measured from the start of Poll, not from when the code was issued; an expires_in of
  // zero turns off the check below.
  const auto expiry = clock() + std::chrono::seconds(auth.expires_in);
  for (;;) {
    // The wait comes before each request, so the first token request goes out one interval after
    // Poll begins.
    KELTO_TRY(wait(ctx, interval));
    // With expires_in 600, polling gives up on the first check after more than 610 seconds since
    // Poll began; the check runs only after each wait.
    if (auth.expires_in > 0 && clock() > expiry + kExpiryGrace)
      return base::Fail(std::string(kErrExpired), base::Code::kDeadline);
    Token token;
    KELTO_TRY_ASSIGN(auto oauth,
                     Post(ctx, "/oauth/token",
                          {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                           {"device_code", auth.device_code}},
                          &token));
    if (!oauth) {
      if (token.access_token.empty()) return base::Fail(std::string(kErrNoToken));
      // What is stored is shown again by whoami and sent in request headers.
      if (!base::Printable(token.access_token) || !base::Printable(token.org) ||
          !base::Printable(token.scope))
        return base::Fail(std::string(kErrUnsafeToken), base::Code::kInvalid);
      return token;
    }
    const std::string& code = oauth->error;
    // authorization_pending keeps the interval; slow_down lengthens it for every later wait.
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      interval += kSlowDownStep;
      continue;
    }
    if (code == "access_denied") {
      // Without a description the fixed text stands alone; with one, the registry's escaped text
      // is wrapped under kErrDenied, and both carry the Permission code.
      if (oauth->description.empty())
        return base::Fail(std::string(kErrDenied), base::Code::kPermission);
      return base::Wrap(
          base::Error(base::EscapeUnprintable(oauth->description), base::Code::kPermission),
          kErrDenied);
    }
    if (code == "expired_token") return base::Fail(std::string(kErrExpired), base::Code::kDeadline);
    // Any other error code ends polling at once; unknown codes are not retried.
    return base::Errorf("sign-in failed: {}", oauth->Describe());
  }
}

}  // namespace kelto::login
