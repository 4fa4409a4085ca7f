#include "unit/remote.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "unit/build.h"
#include "unit/layout.h"
#include "unit/oci.h"

namespace kelto::unit {
namespace {

// Blobs moved at the same time.
constexpr int kParallelBlobs = 3;
// Blobs larger than this go up in chunks of this size.
constexpr int64_t kUploadChunk = int64_t{256} << 20;

// Runs `fn` on every item, at most `n` at a time, each on its own worker
// thread; the first failure stops the others (through the context they
// get) and is what comes back.
template <typename T, typename F>
base::Status ForEachLimited(const base::Context& ctx, int n, const std::vector<T>& items, F fn) {
  if (items.empty()) return {};
  base::ContextPtr child = ctx.WithCancel();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> first;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) {
      if (child->Done()) return;
      base::Status st = fn(*child, items[i]);
      if (!st) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = st.error();
        child->Cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  int count = std::min<int>(n, static_cast<int>(items.size()));
  for (int i = 0; i < count; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (first) return base::Unexpected(*first);
  return ctx.Check();
}

// The blobs a manifest names, each once: the config, then the layers.
std::vector<Descriptor> BlobsOf(const ImageManifest& m) {
  std::vector<Descriptor> out;
  std::set<std::string> seen;
  auto add = [&](const Descriptor& d) {
    if (seen.insert(d.digest).second) out.push_back(d);
  };
  add(m.config);
  for (const Descriptor& d : m.layers) add(d);
  return out;
}

base::Result<Descriptor> PushGraph(const base::Context& ctx, const Layout& local,
                                   std::string_view ref, registry::Repository& repo,
                                   const std::string& tag) {
  KELTO_TRY_ASSIGN(Descriptor root, local.Resolve(ref));
  KELTO_TRY_ASSIGN(base::Digest root_digest, root.Digest());
  KELTO_TRY_ASSIGN(std::string bytes, local.ReadBlob(root_digest, kMaxManifestBytes));
  KELTO_TRY_ASSIGN(ImageManifest manifest, DecodeManifest(bytes));
  KELTO_TRY(ForEachLimited(ctx, kParallelBlobs, BlobsOf(manifest),
                           [&](const base::Context& c, const Descriptor& blob) -> base::Status {
                             KELTO_TRY_ASSIGN(base::Digest digest, blob.Digest());
                             KELTO_TRY_ASSIGN(bool held, repo.Exists(c, digest, blob.size));
                             if (held) return {};
                             KELTO_TRY_ASSIGN(base::FileSource in, local.OpenBlob(digest));
                             return repo.Push(c, digest, blob.size, in);
                           }));
  std::string media_type = manifest.media_type.empty() ? root.media_type : manifest.media_type;
  if (media_type.empty()) media_type = std::string(kImageManifestMediaType);
  KELTO_TRY(repo.PushManifest(ctx, tag, media_type, bytes));
  root.media_type = media_type;
  return root;
}

base::Result<Descriptor> PullGraph(const base::Context& ctx, registry::Repository& repo,
                                   const std::string& tag, Layout& local,
                                   const std::string& local_tag) {
  KELTO_TRY_ASSIGN(registry::Manifest fetched, repo.FetchManifest(ctx, tag, kMaxManifestBytes));
  KELTO_TRY_ASSIGN(ImageManifest manifest, DecodeManifest(fetched.bytes));
  KELTO_TRY(ForEachLimited(ctx, kParallelBlobs, BlobsOf(manifest),
                           [&](const base::Context& c, const Descriptor& blob) -> base::Status {
                             KELTO_TRY_ASSIGN(base::Digest digest, blob.Digest());
                             if (blob.size < 0) {
                               return base::Errorf(base::Code::kInvalid, "blob {}: invalid size {}",
                                                   blob.digest, blob.size);
                             }
                             if (local.Has(digest, blob.size)) return {};
                             KELTO_TRY_ASSIGN(BlobWriter w, local.NewBlob());
                             KELTO_TRY(repo.Fetch(c, digest, blob.size, w));
                             KELTO_TRY(w.CommitExpected(blob));
                             return {};
                           }));
  Descriptor root;
  root.media_type = manifest.media_type.empty() ? fetched.media_type : manifest.media_type;
  root.digest = fetched.digest.str();
  root.size = static_cast<int64_t>(fetched.bytes.size());
  root.artifact_type = manifest.artifact_type;
  KELTO_TRY_ASSIGN(BlobWriter w, local.NewBlob());
  KELTO_TRY(w.Write(fetched.bytes));
  KELTO_TRY(w.CommitExpected(root));
  KELTO_TRY(local.Tag(root, local_tag));
  return root;
}

}  // namespace

void WarnOnce(std::string_view message) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  base::FdSink err(STDERR_FILENO, "standard error");
  (void)err.Write("warning: " + std::string(message) + "\n");
}

bool IsLocalRegistry(std::string_view host) {
  std::string h = registry::SplitHostPort(host).first;
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::pair<std::string, std::optional<std::string>> SplitRefTag(std::string_view ref) {
  size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && ref.find('/', colon) == std::string_view::npos)
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  return {std::string(ref), std::nullopt};
}

std::string LocalRefFor(std::string_view remote, std::string_view tag) {
  std::string name = SplitRefTag(remote).first;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name + ":" + std::string(tag);
}

registry::Credential CredentialFor(std::string_view host) {
  auto first = [](const char* a, const char* b) {
    std::string v = base::Getenv(a);
    return v.empty() ? base::Getenv(b) : v;
  };
  registry::Credential c;
  c.username = first("KELTOVAN_REGISTRY_USER", "REGISTRY_USER");
  c.password = first("KELTOVAN_REGISTRY_PASSWORD", "REGISTRY_PASSWORD");
  if (c.password.empty() && host == kGitHubRegistry) c.password = base::Getenv("GITHUB_TOKEN");
  if (!c.Empty()) return c;
  auto stored = credentials::Lookup(host);
  if (!stored) {
    WarnOnce("ignoring stored login: " + stored.error().message());
    return {};
  }
  if (!stored->second) return {};
  const credentials::Entry& e = stored->first;
  return {e.org.empty() ? "kelto" : e.org, e.token};
}

std::string RegistryToken(std::string_view host) { return CredentialFor(host).password; }

base::Result<std::pair<std::unique_ptr<registry::Repository>, std::string>> NewRepository(
    std::string_view remote) {
  auto [name, tag] = SplitRefTag(remote);
  auto parsed = registry::ParseReference(name);
  if (parsed && tag) {
    if (!registry::ValidTag(*tag))
      parsed = base::Fail("invalid reference: invalid tag " + base::Quote(*tag), base::Code::kInvalid);
  }
  if (!parsed)
    return base::Wrap(parsed.error(), fmt::format("invalid registry reference {}", base::Quote(remote)));
  registry::Options opts;
  opts.plain_http =
      IsLocalRegistry(parsed->registry) || base::Getenv("KELTOVAN_REGISTRY_INSECURE") == "1";
  opts.credential = CredentialFor(parsed->registry);
  opts.chunk_size = kUploadChunk;
  std::string t = tag.value_or("latest");
  parsed->tag = t;
  return std::pair{std::make_unique<registry::Repository>(std::move(*parsed), std::move(opts)), t};
}

base::Result<std::string> Push(const base::Context& ctx, const store::Store& store,
                               std::string_view ref, std::string_view remote) {
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(auto repo, NewRepository(remote));
  auto root = PushGraph(ctx, local, ref, *repo.first, repo.second);
  if (!root) return base::Wrap(root.error(), fmt::format("push {} \u2192 {}", ref, remote));
  return root->digest;
}

base::Result<std::string> Pull(const base::Context& ctx, const store::Store& store,
                               std::string_view remote) {
  KELTO_TRY_ASSIGN(Layout local, OpenUnitStore(store));
  KELTO_TRY_ASSIGN(auto repo, NewRepository(remote));
  std::string local_tag = LocalRefFor(remote, repo.second);
  auto root = PullGraph(ctx, *repo.first, repo.second, local, local_tag);
  if (!root) return base::Wrap(root.error(), fmt::format("pull {}", remote));
  return local_tag;
}

}  // namespace kelto::unit
