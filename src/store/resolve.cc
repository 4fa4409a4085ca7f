/*
 * Turns a model source string into a local file by dispatching on its prefix. "ollama:" goes to
 * the Ollama store reader, "hf:" is rewritten into a hub address and downloaded with hub headers,
 * an http(s) address is downloaded as is, and anything else is a local path. Cached follows the
 * same dispatch but only looks at what is already on disk: the Ollama store, the blob chosen by
 * the pin or downloads.json, or the local file. DownloadSize asks the server with a HEAD request
 * instead. The hub base address is one process-wide string guarded by a mutex and read each time a
 * hub address is built.
 */
#include "store/resolve.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "store/source_internal.h"

namespace kelto::store {

namespace {

constexpr std::string_view kOllamaPrefix = "ollama:";
constexpr std::string_view kHfPrefix = "hf:";

std::mutex hub_mu;
std::string& HubEndpointSetting() {
  static std::string endpoint = "https://huggingface.co";
  return endpoint;
}

bool IsURLSource(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

// A local model file: its absolute path and size, or the lookup's error.
base::Result<ResolvedModel> LocalModel(std::string_view source) {
  // The path is made absolute first, so both the result and any error name the absolute file.
  std::string abs = base::AbsPath(source);
  auto info = Lookup(abs);
  if (!info) return base::Wrap(info.error(), "model not found at " + abs);
  // Lookup follows links, so a link to a folder also fails here.
  if (info->is_dir)
    return base::Errorf(base::Code::kInvalid, "model not found at {}: is a directory", abs);
  ResolvedModel m;
  m.path = abs;
  m.size = info->size;
  m.source = std::string(source);
  m.shared = true;
  return m;
}

}  // namespace

base::Result<FileInfo> Lookup(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // For a missing path, status does not set an error code, so ENOENT is supplied to keep the "stat
  // <path>: <cause>" form.
  if (ec || !std::filesystem::exists(st)) {
    int err = ec ? ec.value() : ENOENT;
    return base::Unexpected(base::SysError("stat", path, err));
  }
  FileInfo info;
  info.is_dir = std::filesystem::is_directory(st);
  if (!info.is_dir) {
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return base::Unexpected(base::SysError("stat", path, ec.value()));
    info.size = static_cast<int64_t>(size);
  }
  return info;
}

std::optional<ResolvedModel> PresentBlob(const Store& store, std::string_view source,
                                         const std::optional<base::Digest>& digest) {
  // Without a digest there is nothing to look up. A folder at the blob path counts as absent, and
  // shared stays false because the file is a store blob.
  if (!digest) return std::nullopt;
  std::string path = store.BlobPath(*digest);
  auto info = Lookup(path);
  if (!info || info->is_dir) return std::nullopt;
  ResolvedModel m;
  m.path = path;
  m.digest = digest;
  m.size = info->size;
  m.source = std::string(source);
  return m;
}

std::optional<base::Digest> CachedDigest(const Store& store, std::string_view source,
                                         const std::optional<base::Digest>& pin) {
  // The pin takes precedence over downloads.json, so a pinned source never falls back to a
  // recorded unpinned download of another file.
  if (pin) return pin;
  auto table = store.LoadDownloads();
  auto it = table.find(std::string(source));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string HubEndpoint() {
  std::lock_guard<std::mutex> lock(hub_mu);
  return HubEndpointSetting();
}

void SetHubEndpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::lock_guard<std::mutex> lock(hub_mu);
  HubEndpointSetting() = std::move(endpoint);
}

base::Result<std::optional<base::Digest>> NormalizeDigest(std::string_view pin) {
  // An empty pin means none. A bad pin is shown with the prefix either way, e.g. "abc" is quoted
  // as "sha256:abc".
  if (pin.empty()) return std::optional<base::Digest>();
  auto digest = base::Digest::ParsePin(pin);
  if (!digest) {
    std::string full =
        pin.starts_with(base::Digest::kPrefix) ? std::string(pin) : "sha256:" + std::string(pin);
    return base::Errorf(base::Code::kInvalid,
                        "sha256 pin {} must be 64 lowercase hex digits, optionally prefixed with "
                        "sha256:",
                        base::Quote(full));
  }
  return std::optional<base::Digest>(std::move(*digest));
}

std::string HfEscapeFilePath(std::string_view path) {
  auto pieces = base::Split(path, "/");
  // Each piece is escaped on its own, so the "/" between folders survives while other characters
  // inside a piece are escaped.
  for (auto& p : pieces) p = base::PathEscape(p);
  return base::Join(pieces, "/");
}

base::Result<std::string> HfResolveURL(std::string_view rest) {
  // At most three parts: org, repo[@rev] and the file path with its folders.
  std::vector<std::string> parts;
  std::string_view r = rest;
  // Only the first two "/" split, so the rest stays the file path. Example:
  // "org/repo@v1/dir/m.gguf" gives <hub>/org/repo/resolve/v1/dir/m.gguf. "repo@" with nothing
  // after the "@" keeps rev "main".
  for (int i = 0; i < 2; ++i) {
    size_t slash = r.find('/');
    if (slash == std::string_view::npos) break;
    parts.emplace_back(r.substr(0, slash));
    r.remove_prefix(slash + 1);
  }
  parts.emplace_back(r);
  bool ok = parts.size() == 3;
  for (const auto& p : parts) ok = ok && !p.empty();
  if (!ok)
    return base::Errorf(base::Code::kInvalid,
                        "hf source must be hf:<org>/<repo>[@<rev>]/<file>, got {}",
                        base::Quote("hf:" + std::string(rest)));
  std::string repo = parts[1];
  std::string rev = "main";
  if (size_t at = repo.find('@'); at != std::string::npos) {
    if (at + 1 < repo.size()) rev = repo.substr(at + 1);
    repo = repo.substr(0, at);
  }
  // "." and ".." stay as they are in an address, where they would move the
  // request (and the hub token with it) off /<org>/<repo>/resolve/<rev>/.
  std::vector<std::string> segments = {parts[0], repo, rev};
  for (const auto& piece : base::Split(parts[2], "/")) segments.push_back(piece);
  for (const auto& seg : segments) {
    if (seg == "." || seg == "..")
      return base::Errorf(base::Code::kInvalid, "hf source {} has a \".\" or \"..\" path segment",
                          base::Quote("hf:" + std::string(rest)));
  }
  return HubEndpoint() + "/" + base::PathEscape(parts[0]) + "/" + base::PathEscape(repo) +
         "/resolve/" + base::PathEscape(rev) + "/" + HfEscapeFilePath(parts[2]);
}

http::Headers HfHeaders() {
  http::Headers h{{"User-Agent", "keltovan"}};
  // The variables are tried in this order; the first one that is non-empty wins, and at most one
  // Authorization header is added.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACE_TOKEN"}) {
    std::string token = base::Getenv(name);
    if (!token.empty()) {
      h.emplace_back("Authorization", "Bearer " + token);
      break;
    }
  }
  return h;
}

base::Result<ResolvedModel> ResolveContext(const Store& store, const base::Context& ctx,
                                           std::string_view source, std::string_view pin,
                                           const Progress& progress) {
  // The prefixes are tested in this order. Ollama sources ignore the store, ctx and progress.
  if (source.starts_with(kOllamaPrefix))
    return ResolvePinnedOllama(source.substr(kOllamaPrefix.size()), pin);
  if (source.starts_with(kHfPrefix)) {
    KELTO_TRY_ASSIGN(std::string address, HfResolveURL(source.substr(kHfPrefix.size())));
    return Download(store, ctx, address, pin, source, progress, HfHeaders());
  }
  // Plain addresses get no extra headers, so hub tokens are sent only for "hf:" sources.
  if (IsURLSource(source)) return Download(store, ctx, source, pin, source, progress, {});
  return LocalModel(source);
}

base::Result<ResolvedModel> Resolve(const Store& store, std::string_view source,
                                    std::string_view pin, const Progress& progress) {
  base::Context never;
  return ResolveContext(store, never, source, pin, progress);
}

std::optional<ResolvedModel> Cached(const Store& store, std::string_view source,
                                    std::string_view pin) {
  if (source.starts_with(kOllamaPrefix)) {
    // Ollama resolution reads only local files, so it is reused as is; any failure, including a
    // pin mismatch, counts as not cached.
    auto m = ResolvePinnedOllama(source.substr(kOllamaPrefix.size()), pin);
    if (!m) return std::nullopt;
    return *m;
  }
  if (source.starts_with(kHfPrefix) || IsURLSource(source)) {
    auto norm = NormalizeDigest(pin);
    if (!norm) return std::nullopt;
    // An invalid pin means not cached rather than an error. A valid pin restricts the check to
    // that digest's blob.
    return PresentBlob(store, source, CachedDigest(store, source, *norm));
  }
  auto local = LocalModel(source);
  if (!local) return std::nullopt;
  return *local;
}

base::Result<int64_t> DownloadSize(const Store& store, const base::Context& ctx,
                                   std::string_view source) {
  std::string address;
  http::Headers headers;
  if (source.starts_with(kHfPrefix)) {
    KELTO_TRY_ASSIGN(address, HfResolveURL(source.substr(kHfPrefix.size())));
    headers = HfHeaders();
  } else if (IsURLSource(source)) {
    address = std::string(source);
  } else {
    // Local and Ollama sources report the size of what is present, or 0 when absent. The empty pin
    // skips any digest comparison.
    auto m = Cached(store, source, "");
    return m ? m->size : int64_t{0};
  }
  http::Request req;
  req.method = "HEAD";
  req.url = address;
  req.headers = std::move(headers);
  KELTO_TRY_ASSIGN(http::Response resp, http::Default().Do(ctx, req));
  // Both 2xx and 3xx count as success. Any other status becomes an error naming the source as
  // written, not the resolved address.
  if (resp.status >= 200 && resp.status < 400) return resp.content_length;
  return base::Errorf("inspect {}: {}", source, resp.Status());
}

}  // namespace kelto::store
