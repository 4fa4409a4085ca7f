#pragma once

// Moving artifacts between the home's unit store and OCI registries, and
// the registry credential: from the environment, else from a stored login.
//
// Environment:
//   KELTOVAN_REGISTRY_USER, REGISTRY_USER          the user name
//   KELTOVAN_REGISTRY_PASSWORD, REGISTRY_PASSWORD  the password
//   GITHUB_TOKEN                                   the password for ghcr.io
//   KELTOVAN_REGISTRY_INSECURE                     "1": plain http to any
//                                                  registry
// Loopback registries (localhost, 127.0.0.1, ::1) are always spoken to over
// plain http.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "registry/client.h"
#include "store/store.h"

namespace kelto::unit {

// The GitHub container registry, whose host alone picks up GITHUB_TOKEN.
inline constexpr std::string_view kGitHubRegistry = "ghcr.io";

// Pushes the local artifact `ref` (a unit or any other artifact of the
// store) to the registry reference `remote` ("host[:port]/repo[:tag]", tag
// "latest" when none); gives the pushed manifest's digest. Blobs the
// registry holds are not sent again. Errors: "invalid registry reference
// %q: %w", and "push %s → %s: %w" for everything the copy meets.
base::Result<std::string> Push(const base::Context& ctx, const store::Store& store,
                               std::string_view ref, std::string_view remote);

// Pulls `remote` into the home's unit store under "<last name>:<tag>",
// moving that tag when it exists; gives the local tag. Every blob is checked
// against its digest and size while it is written, and nothing of a blob
// that does not match is kept. Errors: "invalid registry reference %q: %w",
// "pull %s: %w".
base::Result<std::string> Pull(const base::Context& ctx, const store::Store& store,
                               std::string_view remote);

// The password part of the credential for `host`; "" when there is none.
std::string RegistryToken(std::string_view host);

// The credential for `host`: the environment's user and password (either
// is enough), else the stored login of the host (user: its org, or
// "kelto"), else none. A stored login that cannot be read is warned about
// once and not used.
registry::Credential CredentialFor(std::string_view host);

// Whether `host` (with or without a port) is localhost, 127.0.0.1 or ::1.
bool IsLocalRegistry(std::string_view host);

// "name[:tag]": the tag is the text after the last ":" when no "/" follows
// it.
std::pair<std::string, std::optional<std::string>> SplitRefTag(std::string_view ref);

// The local tag of a pulled reference: the last path element of its name,
// ":" and `tag`.
std::string LocalRefFor(std::string_view remote, std::string_view tag);

// A client for the repository of `remote` and the tag it names ("latest"
// when none), with a token cache of its own.
base::Result<std::pair<std::unique_ptr<registry::Repository>, std::string>> NewRepository(
    std::string_view remote);

// The first call in the process writes "warning: <message>" to standard
// error; later calls write nothing.
void WarnOnce(std::string_view message);

}  // namespace kelto::unit
