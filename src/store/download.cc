#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "crypto/crypto.h"
#include "store/source_internal.h"

namespace kelto::store {

namespace {

constexpr size_t kChunk = 1 << 20;  // bytes written, hashed and reported at once

// The temporary file a download writes: created in the blob folder with mode
// 0600 and removed on every way out unless it was renamed into place.
class PartFile {
 public:
  static base::Result<PartFile> Create(const std::string& dir) {
    KELTO_TRY_ASSIGN(base::TempFile tmp, base::TempFile::Make(".download-", "", dir));
    std::FILE* f = std::fopen(tmp.path().c_str(), "wb");
    if (f == nullptr) return base::Unexpected(base::SysError("open", tmp.path(), errno));
    std::setvbuf(f, nullptr, _IONBF, 0);  // we write whole 1 MiB chunks
    return PartFile(std::move(tmp), f);
  }
  PartFile(PartFile&& o) noexcept : tmp_(std::move(o.tmp_)), f_(o.f_) { o.f_ = nullptr; }
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (f_ != nullptr) std::fclose(f_);
  }

  const std::string& path() const { return tmp_.path(); }

  base::Status Write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      int err = errno;
      std::fclose(f_);
      f_ = nullptr;
      return base::Unexpected(base::SysError("write", path(), err ? err : EIO));
    }
    return {};
  }

  base::Status Close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (f != nullptr && std::fclose(f) != 0)
      return base::Unexpected(base::SysError("close", path(), errno));
    return {};
  }

  // Moves the finished file to `dst`, replacing a file of that name.
  base::Status RenameTo(const std::string& dst) {
    std::error_code ec;
    std::filesystem::rename(path(), dst, ec);
    if (ec) return base::Unexpected(base::SysError("rename " + path(), dst, ec.value()));
    tmp_.Release();
    return {};
  }

 private:
  PartFile(base::TempFile tmp, std::FILE* f) : tmp_(std::move(tmp)), f_(f) {}
  base::TempFile tmp_;
  std::FILE* f_;
};

}  // namespace

base::Result<ResolvedModel> Download(const Store& store, const base::Context& ctx,
                                     std::string_view address, std::string_view pin_text,
                                     std::string_view source, const Progress& progress,
                                     const http::Headers& headers) {
  auto pin = NormalizeDigest(pin_text);
  if (!pin) return base::Wrap(pin.error(), source);

  // Present already: the digest in the name stands for the content.
  if (auto blob = PresentBlob(store, source, CachedDigest(store, source, *pin))) return *blob;

  std::optional<PartFile> part;
  std::string buffer;
  crypto::Sha256 hasher;
  int64_t received = 0;
  int64_t total = -1;

  auto flush = [&]() -> base::Status {
    if (buffer.empty()) return {};
    KELTO_TRY(part->Write(buffer));
    hasher.Update(buffer);
    received += static_cast<int64_t>(buffer.size());
    buffer.clear();
    if (progress) progress(received, total);
    return {};
  };
  auto on_head = [&](const http::Response& head) -> base::Result<http::BodyMode> {
    if (head.status != 200) return http::BodyMode::kDiscard;
    KELTO_TRY_ASSIGN(PartFile f, PartFile::Create(store.BlobsDir()));
    part.emplace(std::move(f));
    total = head.content_length;
    buffer.reserve(kChunk);
    return http::BodyMode::kStream;
  };
  auto on_chunk = [&](std::string_view data) -> base::Status {
    while (!data.empty()) {
      size_t take = std::min(data.size(), kChunk - buffer.size());
      buffer.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buffer.size() == kChunk) KELTO_TRY(flush());
    }
    return {};
  };

  http::Request req;
  req.url = std::string(address);
  req.headers = headers;
  KELTO_TRY_ASSIGN(http::Response resp, http::Default().Stream(ctx, req, on_head, on_chunk));
  if (resp.status == 401 || resp.status == 403)
    return base::Errorf(base::Code::kPermission,
                        "download {}: {} \u2014 if this is a gated or private model, set HF_TOKEN",
                        source, resp.Status());
  if (resp.status != 200) return base::Errorf("download {}: {}", source, resp.Status());

  KELTO_TRY(flush());
  KELTO_TRY(part->Close());
  std::string digest = "sha256:" + hasher.FinalHex();
  if (!pin->empty() && *pin != digest)
    return base::Errorf(base::Code::kInvalid,
                        "integrity check failed for {}:\n  expected {}\n  got      {}", source,
                        *pin, digest);
  std::string blob = store.BlobPath(digest);
  KELTO_TRY(part->RenameTo(blob));
  if (pin->empty()) store.RecordDownload(source, digest);

  ResolvedModel m;
  m.path = blob;
  m.digest = digest;
  m.size = received;
  m.source = std::string(source);
  m.shared = false;
  return m;
}

}  // namespace kelto::store
