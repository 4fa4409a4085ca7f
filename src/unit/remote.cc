/*
 * Moves artifacts between the home's unit store and OCI registries. Push and Pull each open the
 * unit store, build a client through NewRepository, and run CopyGraph between LayoutStorage and
 * RegistryStorage, in opposite directions. NewRepository takes its credential from CredentialFor,
 * uses plain http for loopback hosts or when the insecure variable is set, and sets the upload
 * chunk size. RegistryStorage keeps manifest bytes in a map guarded by a mutex. Resolve fills the
 * map for the Fetch that follows, and Push fills it for Tag, which sends the manifest under its
 * tag.
 */
#include "unit/remote.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/io.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "unit/build.h"
#include "unit/graph.h"
#include "unit/layout.h"
#include "unit/oci.h"

namespace kelto::unit {
namespace {

// Blobs larger than this go up in chunks of this size.
constexpr int64_t kUploadChunk = int64_t{256} << 20;

// Only image manifests and indexes are held back for Tag; every other media type is uploaded as a
// blob.
bool IsManifest(std::string_view media_type) {
  return media_type == kImageManifestMediaType || media_type == kImageIndexMediaType;
}

// A registry repository as the graph copy sees it. Manifests are read once
// (Resolve keeps the bytes for the Fetch that follows) and written once,
// under the tag they get.
class RegistryStorage : public Storage {
 public:
  explicit RegistryStorage(registry::Repository& repo) : repo_(repo) {}

  base::Result<Descriptor> Resolve(const base::Context& ctx, std::string_view ref) override {
    // The whole manifest is fetched, not just looked up, so that the following Fetch can be
    // answered from memory.
    KELTO_TRY_ASSIGN(registry::Manifest m, repo_.FetchManifest(ctx, ref, kMaxManifestBytes));
    Descriptor d;
    d.media_type = m.media_type;
    // When it decodes and is not empty, the manifest's own media type wins over the one the
    // registry reported.
    if (auto decoded = DecodeManifest(m.bytes); decoded && !decoded->media_type.empty())
      d.media_type = decoded->media_type;
    d.digest = m.digest.str();
    d.size = static_cast<int64_t>(m.bytes.size());
    // Every access to manifests_ holds mu_.
    std::lock_guard<std::mutex> lock(mu_);
    manifests_[d.digest] = std::move(m.bytes);
    return d;
  }

  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& d) override {
    KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
    return repo_.Exists(ctx, digest, d.size);
  }

  base::Result<std::unique_ptr<base::Source>> Fetch(const base::Context& ctx,
                                                    const Descriptor& d) override {
    // The digest is parsed even for a held manifest, so a malformed digest fails before the map is
    // looked at.
    KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = manifests_.find(d.digest); it != manifests_.end())
        return std::unique_ptr<base::Source>(std::make_unique<base::StringSource>(it->second));
    }
    if (d.size < 0) return base::Errorf(base::Code::kInvalid, "blob {}: negative size", d.digest);
    return repo_.Open(ctx, digest, d.size);
  }

  base::Status Push(const base::Context& ctx, const Descriptor& d, base::Source& in) override {
    KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
    if (d.size < 0) return base::Errorf(base::Code::kInvalid, "blob {}: negative size", d.digest);
    if (!IsManifest(d.media_type)) return repo_.Push(ctx, digest, d.size, in);
    // Sent by Tag, under its tag.
    base::StringSink bytes;
    // A manifest over kMaxManifestBytes fails here with the formatted message, and nothing is sent
    // to the registry.
    base::LimitedSource limited(
        in, kMaxManifestBytes,
        fmt::format("manifest {}: larger than {} bytes", d.digest, kMaxManifestBytes));
    KELTO_TRY(base::Copy(ctx, limited, bytes));
    std::lock_guard<std::mutex> lock(mu_);
    manifests_[d.digest] = std::move(bytes.data());
    return {};
  }

  // The bytes are copied under the lock and pushed after it is released, so the network call holds
  // no lock. A digest never pushed gives kNotFound.
  base::Status Tag(const base::Context& ctx, const Descriptor& d, std::string_view ref) override {
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = manifests_.find(d.digest);
      if (it == manifests_.end())
        return base::Errorf(base::Code::kNotFound, "manifest {}: not pushed", d.digest);
      bytes = it->second;
    }
    return repo_.PushManifest(ctx, ref, d.media_type, bytes);
  }

 private:
  registry::Repository& repo_;
  std::mutex mu_;
  std::map<std::string, std::string> manifests_;  // digest -> bytes
};

}  // namespace

void WarnOnce(std::string_view message) {
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so only the first caller, even among threads racing, sees
  // false and writes; the write's result is ignored.
  if (warned.exchange(true)) return;
  base::FdSink err(STDERR_FILENO, "standard error");
  (void)err.Write("warning: " + std::string(message) + "\n");
}

bool IsLocalRegistry(std::string_view host) {
  // The port is dropped before comparing, e.g. "localhost:5000" gives "localhost".
  std::string h = registry::SplitHostPort(host).first;
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::pair<std::string, std::optional<std::string>> SplitRefTag(std::string_view ref) {
  // Example: "host:5000/app" has a "/" after its last ":", so there is no tag; "host:5000/app:v1"
  // gives ("host:5000/app", "v1").
  size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && ref.find('/', colon) == std::string_view::npos)
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  return {std::string(ref), std::nullopt};
}

std::string LocalRefFor(std::string_view remote, std::string_view tag) {
  std::string name = SplitRefTag(remote).first;
  // Example: "host:5000/team/app:v1" with tag "v1" gives "app:v1".
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name + ":" + std::string(tag);
}

registry::Credential CredentialFor(std::string_view host) {
  // The first variable wins whenever it is non-empty; otherwise the second is read.
  auto first = [](const char* a, const char* b) {
    std::string v = base::Getenv(a);
    return v.empty() ? base::Getenv(b) : v;
  };
  registry::Credential c;
  c.username = first("KELTOVAN_REGISTRY_USER", "REGISTRY_USER");
  c.password = first("KELTOVAN_REGISTRY_PASSWORD", "REGISTRY_PASSWORD");
  // GITHUB_TOKEN is read only when no password came from the environment and the host is exactly
  // "ghcr.io", with no port.
  if (c.password.empty() && host == kGitHubRegistry) c.password = base::Getenv("GITHUB_TOKEN");
  // Whenever the environment gave a credential that is not Empty, the stored login is never
  // consulted.
  if (!c.Empty()) return c;
  auto stored = credentials::Lookup(host);
  // An unreadable store gives a one-time warning and no credential at all, rather than an error.
  if (!stored) {
    WarnOnce("ignoring stored login: " + stored.error().message());
    return {};
  }
  // A false second member means there is no stored login for this host.
  if (!stored->second) return {};
  const credentials::Entry& e = stored->first;
  return {e.org.empty() ? "kelto" : e.org, e.token};
}

std::string RegistryToken(std::string_view host) { return CredentialFor(host).password; }

base::Result<std::pair<std::unique_ptr<registry::Repository>, std::string>> NewRepository(
    std::string_view remote) {
  auto parsed = registry::ParseReference(remote);
  if (!parsed)
    return base::Wrap(parsed.error(),
                      fmt::format("invalid registry reference {}", base::Quote(remote)));
  registry::Options opts;
  // Only the exact value "1" turns on plain http for non-loopback hosts.
  opts.plain_http =
      IsLocalRegistry(parsed->registry) || base::Getenv("KELTOVAN_REGISTRY_INSECURE") == "1";
  opts.credential = CredentialFor(parsed->registry);
  opts.chunk_size = kUploadChunk;
  if (parsed->tag.empty()) parsed->tag = "latest";
  // The tag is copied out before `parsed` is moved into the client.
  std::string t = parsed->tag;
  return std::pair{std::make_unique<registry::Repository>(std::move(*parsed), std::move(opts)), t};
}

base::Result<std::string> Push(const base::Context& ctx, const store::Store& store,
                               std::string_view ref, std::string_view remote) {
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(auto repo, NewRepository(remote));
  LayoutStorage from(local);
  RegistryStorage to(*repo.first);
  // The remote tag names the pushed manifest, and the reply is the digest of the root the copy
  // reached.
  auto root = CopyGraph(ctx, from, ref, to, repo.second);
  if (!root) return base::Wrap(root.error(), fmt::format("push {} \u2192 {}", ref, remote));
  return root->digest;
}

base::Result<std::string> Pull(const base::Context& ctx, const store::Store& store,
                               std::string_view remote) {
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(auto repo, NewRepository(remote));
  // Example: "host/team/app" gets the default tag and gives "app:latest".
  std::string local_tag = LocalRefFor(remote, repo.second);
  RegistryStorage from(*repo.first);
  LayoutStorage to(local);
  auto root = CopyGraph(ctx, from, repo.second, to, local_tag);
  if (!root) return base::Wrap(root.error(), fmt::format("pull {}", remote));
  // The caller gets the local tag, not a digest.
  return local_tag;
}

}  // namespace kelto::unit
