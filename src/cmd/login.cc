// login, logout, whoami: registry sign-in with a device code, and the
// stored login.

#include "cmd/login.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "credentials/credentials.h"
#include "http/client.h"
#include "kelto/version.h"
#include "login/login.h"
#include "platform/host.h"
#include "platform/opener.h"
#include "registry/reference.h"

namespace kelto::cmd {
namespace {

// Signs in to a registry with a device code, forgets the stored login, and shows it. Login starts
// the device flow with login::Client and refuses links SafeLoginLink rejects. It prints the link
// and code, may open a browser, polls until approval and saves the token with credentials::Save.
// Logout deletes the stored entry, and Whoami prints it with unprintable characters escaped and
// the token masked. HostArg, BaseURL, ClientName and OrDash turn the optional argument into a
// host, choose http only for loopback names and pick the device name.
constexpr BoolFlag kLoginNoBrowserFlag{"--no-browser",
                                       "print the link instead of opening a browser"};
constexpr StringFlag kLoginNameFlag{"--name",
                                    "name shown when you approve this device (default: user@host)"};

bool IsLoopbackName(std::string_view host) {
  // Exact names only; other loopback addresses count as remote and get https.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// "…" and the last four characters of a token longer than four, else "…".
std::string MaskToken(std::string_view token) {
  // "abcdef12" shows as "…ef12"; a token of four or fewer characters shows only "…", so none of it
  // is revealed.
  if (token.size() > 4) return "\u2026" + std::string(token.substr(token.size() - 4));
  return "\u2026";
}

base::Status Login(Invocation& inv) {
  const std::string host = HostArg(inv.args());
  std::string name = inv.Get(kLoginNameFlag);
  if (name.empty()) name = ClientName();

  login::Client client{.base_url = BaseURL(host)};
  KELTO_TRY_ASSIGN(login::DeviceAuth auth, client.Start(inv.ctx(), name));
  // The link with the code filled in is preferred; the plain one is the fallback.
  const std::string link = auth.verification_uri_complete.empty() ? auth.verification_uri
                                                                  : auth.verification_uri_complete;
  // Both links are checked, even when only the complete one is printed.
  if (!SafeLoginLink(link) || !SafeLoginLink(auth.verification_uri))
    return base::Fail("the registry returned an unsafe sign-in link; refusing to continue",
                      base::Code::kInvalid);

  KELTO_TRY(
      inv.Write(fmt::format("\nTo sign in, open this link in a browser:\n\n  {}\n\n"
                            "and type this code when asked:  {}\n"
                            "Only approve it if you started this sign-in yourself.\n\n",
                            link, auth.user_code)));
  // A failure to open the browser is silent; the printed link is still there.
  if (!inv.Get(kLoginNoBrowserFlag) && OpenBrowser(link))
    KELTO_TRY(inv.Write("(opened your browser)\n"));
  KELTO_TRY(inv.Write("Waiting for approval\u2026 (Ctrl+C to cancel)\n"));

  auto token = client.Poll(inv.ctx(), auth);
  if (!token) {
    // A cancelled poll and a finished context both end as the same cancelled error.
    if (token.error().Is(base::Code::kCancelled) || inv.ctx().Done())
      return base::Fail("cancelled", base::Code::kCancelled);
    return base::Unexpected(token.error());
  }
  // Approval has already happened here, so a failed save reports the sign-in but leaves no stored
  // token.
  if (auto saved = credentials::Save(host, token->access_token, token->org, token->scope, name);
      !saved)
    return base::Wrap(saved.error(), "signed in, but could not save the login");
  // Only the scope "pull" reads as pull only; any other scope is shown as pull and push.
  return inv.Write(fmt::format("\nLogged in to {} as {} ({}).\n", host, OrDash(token->org),
                               token->scope == "pull" ? "pull only" : "pull and push"));
}

base::Status Logout(Invocation& inv) {
  const std::string host = HostArg(inv.args());
  KELTO_TRY_ASSIGN(bool removed, credentials::Delete(host));
  if (!removed) return inv.Write(fmt::format("Not logged in to {}.\n", host));
  return inv.Write(fmt::format(
      "Logged out of {}.\n"
      "To make the token unusable everywhere, revoke it under Access tokens in the dashboard.\n",
      host));
}

base::Status Whoami(Invocation& inv) {
  const std::string host = HostArg(inv.args());
  if (!base::Getenv("KELTOVAN_REGISTRY_PASSWORD").empty() ||
      !base::Getenv("REGISTRY_PASSWORD").empty())
    KELTO_TRY(
        inv.Write("Credentials come from the environment (KELTOVAN_REGISTRY_USER / "
                  "PASSWORD), which override any stored login.\n"));
  KELTO_TRY_ASSIGN(auto found, credentials::Lookup(host));
  // The second member tells whether an entry exists for the host.
  if (!found.second)
    return inv.Write(fmt::format("Not logged in to {}. Run `{} login`.\n", host, "kelto"));
  // The stored texts came from a registry (or were edited by hand): they are
  // shown, never obeyed by the terminal.
  const credentials::Entry& e = found.first;
  auto shown = [](std::string_view text) { return base::EscapeUnprintable(OrDash(text)); };
  return inv.Write(fmt::format("{}\n  org:    {}\n  access: {}\n  token:  {}\n  device: {}\n", host,
                               shown(e.org), shown(e.scope),
                               base::EscapeUnprintable(MaskToken(e.token)), shown(e.account)));
}

constexpr Flag kLoginFlags[] = {
    kLoginNoBrowserFlag,
    kLoginNameFlag,
};

}  // namespace

std::string HostArg(const std::vector<std::string>& args) {
  if (args.size() != 1) return kDefaultRegistry;
  std::string_view h = args[0];
  if (h.starts_with("https://")) h.remove_prefix(8);
  if (h.starts_with("http://")) h.remove_prefix(7);
  if (h.ends_with('/')) h.remove_suffix(1);
  return std::string(h);
}

std::string BaseURL(std::string_view host) {
  std::string name;
  if (auto parts = http::ParseURL("http://" + std::string(host))) name = parts->host;
  if (name.empty()) name = std::string(host);
  return (IsLoopbackName(name) ? "http://" : "https://") + std::string(host);
}

bool SafeLoginLink(std::string_view link) {
  for (char c : link) {
    auto u = static_cast<unsigned char>(c);
    // Control characters and DEL are refused so a printed link cannot carry terminal escape
    // sequences.
    if (u < 32 || u == 127) return false;
  }
  auto parts = http::ParseURL(link);
  // Links without a host or carrying user info are refused; plain http is allowed only for
  // loopback hosts.
  if (!parts || parts->host.empty() || parts->has_user_info) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && IsLoopbackName(parts->host);
}

std::string ClientName() {
  std::string user = base::Getenv("USER");
  if (user.empty()) user = base::Getenv("USERNAME");
  std::string host = platform::HostName();
  // Without a host name the result is "kelto CLI", even when a user name is known.
  if (host.empty()) return "kelto CLI";
  if (user.empty()) return host;
  return user + "@" + host;
}

std::string OrDash(std::string_view text) { return text.empty() ? "-" : std::string(text); }

base::Status OpenBrowser(std::string_view url) { return platform::OpenURL(url); }

// The example names the default registry; it is put together by the compiler,
// so that no command pays for it at start-up.
constexpr std::string_view kExampleHead = "  kelto login\n  kelto push my-agent:0.1.0 ";
constexpr std::string_view kExampleTail = "/you/my-agent:0.1.0";
template <size_t N>
struct FixedText {
  // No terminator: view() covers exactly N characters.
  char text[N] = {};
  constexpr std::string_view view() const { return {text, N}; }
};
constexpr auto kLoginExample = [] {
  constexpr std::string_view registry = kDefaultRegistry;
  // The size is the exact sum of the three parts, so the loop fills every character and writes
  // none past the end.
  FixedText<kExampleHead.size() + registry.size() + kExampleTail.size()> out;
  size_t at = 0;
  for (std::string_view part : {kExampleHead, registry, kExampleTail})
    for (char c : part) out.text[at++] = c;
  return out;
}();

extern const Command kLoginCmd{
    .use = "login [registry]",
    .short_help =
        "Sign in to the default registry service or another registry that supports device sign-in",
    .long_help =
        "Sign in to a registry without typing a password into this terminal. kelto shows a\n"
        "short code and a link; open the link on any device with a browser, check the code\n"
        "and approve the sign-in. This works on headless machines, over SSH and in kiosks.\n"
        "\n"
        "The login is kept in the credentials file ~/.keltovan/credentials.json (mode 0600)\n"
        "and used by `kelto push` and `kelto pull`. The registry environment variables\n"
        "KELTOVAN_REGISTRY_USER and KELTOVAN_REGISTRY_PASSWORD still take precedence over it.\n"
        "Revoke a device under Access tokens in the registry's dashboard.",
    .example = kLoginExample.view(),
    .args = Args::Max(1),
    .flags = kLoginFlags,
    .run = Login,
    .signals = Signals::kCancel,
};

extern const Command kLogoutCmd{
    .use = "logout [registry]",
    .short_help = "Forget the stored login for a registry",
    .long_help =
        "Remove the login saved by 'kelto login'. The access token itself stays\n"
        "valid until you revoke it under Access tokens in the dashboard.",
    .args = Args::Max(1),
    .run = Logout,
};

extern const Command kWhoamiCmd{
    .use = "whoami [registry]",
    .short_help = "Show the stored login for a registry",
    .args = Args::Max(1),
    .run = Whoami,
};

}  // namespace kelto::cmd
