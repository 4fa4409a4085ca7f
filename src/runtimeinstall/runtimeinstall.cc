#include "runtimeinstall/runtimeinstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/digest.h"
#include "base/fields.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "kelto/runtime_pins.h"
#include "platform/host.h"
#include "runtime/runtime.h"

namespace kelto::runtimeinstall {

namespace {

constexpr int64_t kMaxArchiveBytes = int64_t{4} << 30;   // 4 GiB, inclusive
constexpr int64_t kMaxUnpackedBytes = int64_t{8} << 30;  // 8 GiB, inclusive
constexpr int64_t kMaxEntries = 20000;
constexpr size_t kChunk = 1 << 20;
constexpr mode_t kDirMode = 0755;
constexpr char kEngine[] = "llama.cpp";

// What Install writes to current.json.
struct Current {
  std::string name;
  std::string version;
  std::string cli;
  std::string server;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("cli", cli);
    v("server", server, base::kOmitEmpty);
  }
};

// The download's destination: the temporary archive, hashed on the way,
// taking at most one byte more than the limit so that a larger answer is
// known as such without being read to its end.
class ArchiveSink : public base::Sink {
 public:
  ArchiveSink(base::FileSink file, const store::Progress& progress)
      : file_(std::move(file)), tee_(file_, hash_), progress_(progress) {}

  void set_announced(int64_t n) { announced_ = n; }
  base::Status Write(std::string_view data) override {
    int64_t room = kMaxArchiveBytes + 1 - total_;
    bool over = static_cast<int64_t>(data.size()) > room;
    if (over) data = data.substr(0, static_cast<size_t>(room));
    KELTO_TRY(tee_.Write(data));
    total_ += static_cast<int64_t>(data.size());
    if (progress_) progress_(total_, announced_);
    if (over) return base::Fail("archive larger than its limit");  // stops the transfer
    return {};
  }
  base::Status Close() override { return file_.Close(); }
  int64_t total() const { return total_; }
  base::Result<base::Digest> Finish() { return hash_.Finish(); }

 private:
  base::FileSink file_;
  crypto::HashingSink hash_;
  base::TeeSink tee_;
  const store::Progress& progress_;
  int64_t total_ = 0;
  int64_t announced_ = -1;
};

// Whether a cleaned link target or entry name leaves the folder it is in.
bool Escapes(const std::string& clean) {
  return base::IsAbsPath(clean) || clean == ".." || clean.starts_with("../");
}

// Copies at most `limit` bytes of the current entry to `out`; gives how many.
base::Result<int64_t> CopyAtMost(const base::Context& ctx, base::Source& in, base::Sink& out,
                                 int64_t limit) {
  std::string buf(kChunk, '\0');
  int64_t done = 0;
  while (done < limit) {
    KELTO_TRY(ctx.Check());
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - done));
    KELTO_TRY_ASSIGN(size_t got, in.Read(buf.data(), want));
    if (got == 0) break;
    KELTO_TRY(out.Write(std::string_view(buf.data(), got)));
    done += static_cast<int64_t>(got);
  }
  return done;
}

base::Result<std::optional<std::string>> Find(const std::string& dir, std::string_view name) {
  KELTO_TRY_ASSIGN(std::vector<std::string> names, base::ReadDirNames(dir));
  for (const std::string& n : names) {
    std::string path = base::JoinPath(dir, n);
    KELTO_TRY_ASSIGN(base::FileInfo info, base::Lstat(path));
    if (info.IsDir()) {
      KELTO_TRY_ASSIGN(std::optional<std::string> found, Find(path, name));
      if (found) return found;
    } else if (n == name) {
      return std::optional<std::string>(path);
    }
  }
  return std::optional<std::string>();
}

Release Row(const char* version, const char* os, const char* arch, const char* url,
            const char* sha256, std::vector<std::string> devices, const char* description) {
  return Release{.name = kEngine,
                 .version = version,
                 .os = os,
                 .arch = arch,
                 .url = url,
                 .sha256 = sha256,
                 .size = 0,
                 .devices = std::move(devices),
                 .description = description};
}

}  // namespace

const std::vector<Release>& PinnedReleases() {
  static const std::vector<Release> rows = {
      Row("b10695", "linux", "amd64", pins::kLinuxAmd64Url, pins::kLinuxAmd64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
      Row("b9637", "linux", "arm64", pins::kLinuxArm64Url, pins::kLinuxArm64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
      Row("b9637", "darwin", "arm64", pins::kDarwinArm64Url, pins::kDarwinArm64Sha256,
          {"gpu", "cpu"}, "llama.cpp/Metal with CPU fallback and context 4096"),
      Row("b9637", "darwin", "amd64", pins::kDarwinAmd64Url, pins::kDarwinAmd64Sha256, {"cpu"},
          "llama.cpp/CPU with context 4096"),
  };
  return rows;
}

std::optional<Release> Recommended(std::string_view os, std::string_view arch) {
  for (const Release& r : PinnedReleases())
    if (r.os == os && r.arch == arch) return r;
  return std::nullopt;
}

std::optional<Release> HostRecommendation() {
  return Recommended(platform::HostOS(), platform::HostArch());
}

std::string CurrentPath(const std::string& root) { return runtime::CurrentPath(root, kEngine); }

int64_t Release::InspectSize(const base::Context& ctx) const {
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.https_redirects_only = true;
  auto resp = http::Default().Do(ctx, req);
  if (!resp || resp->status < 200 || resp->status >= 400) return 0;
  return resp->content_length;
}

base::Status ExtractTGZ(const base::Context& ctx, const std::string& archive,
                        const std::string& dest) {
  KELTO_TRY_ASSIGN(base::FileSource file, base::FileSource::Open(archive));
  archive::GzipReader gz(file);
  archive::TarReader tar(
      gz, {.refuse_unsafe_names = false, .refuse_links = false, .refuse_unknown_types = false});
  int64_t entries = 0;
  int64_t unpacked = 0;
  for (;;) {
    KELTO_TRY(ctx.Check());
    KELTO_TRY_ASSIGN(std::optional<archive::TarHeader> h, tar.Next());
    if (!h) return {};
    if (++entries > kMaxEntries) return base::Fail("runtime archive has too many entries");
    std::string clean = base::CleanPath(h->name);
    if (clean == "." || Escapes(clean))
      return base::Errorf("runtime archive entry {} escapes destination", base::Quote(h->name));
    std::string target = base::JoinPath(dest, clean);
    switch (h->type) {
      case archive::EntryType::kRegular: {
        KELTO_TRY(base::MakeDirs(base::DirPath(target), kDirMode));
        KELTO_TRY_ASSIGN(base::FileSink out, base::FileSink::Open(target, h->mode & 0777));
        auto copied = CopyAtMost(ctx, tar, out, kMaxUnpackedBytes + 1 - unpacked);
        if (!copied) return base::Unexpected(copied.error());
        unpacked += *copied;
        if (unpacked > kMaxUnpackedBytes)
          return base::Errorf("runtime archive expands beyond the {} byte limit",
                              kMaxUnpackedBytes);
        KELTO_TRY(out.Close());
        break;
      }
      case archive::EntryType::kSymlink: {
        std::string link = base::CleanPath(h->linkname);
        if (h->linkname.starts_with("/") || Escapes(link))
          return base::Errorf("runtime archive link {} escapes destination", base::Quote(h->name));
        KELTO_TRY(base::MakeDirs(base::DirPath(target), kDirMode));
        // Installing a release again finds its earlier links in place.
        if (auto info = base::Lstat(target); info && !info->IsDir())
          KELTO_TRY(base::RemoveFile(target));
        KELTO_TRY(base::Symlink(link, target));
        break;
      }
      case archive::EntryType::kDirectory:
        KELTO_TRY(base::MakeDirs(target, kDirMode));
        break;
      default:
        return base::Errorf("runtime archive entry {} has unsupported type", base::Quote(h->name));
    }
  }
}

base::Result<std::string> FindBinary(const std::string& dir, std::string_view name) {
  KELTO_TRY_ASSIGN(std::optional<std::string> found, Find(dir, name));
  if (!found) return base::Errorf("{} was not present in the runtime archive", name);
  return *found;
}

base::Status Install(const base::Context& ctx, const store::Store& home,
                     const store::Progress& progress, Release release) {
  const Release& r = release;
  std::string_view pin = base::Digest::WithoutPrefix(r.sha256);
  if (pin.empty())
    return base::Errorf("refusing to install {} {}: the release has no pinned SHA-256", r.name,
                        r.version);

  KELTO_TRY_ASSIGN(base::TempFile temp, base::TempFile::Make("kelto-runtime-", ".tar.gz"));
  KELTO_TRY_ASSIGN(base::FileSink file, base::FileSink::Open(temp.path(), 0600));
  ArchiveSink sink(std::move(file), progress);
  auto on_head = [&](const http::Response& head) -> base::Result<http::BodyMode> {
    if (head.status != 200) return http::BodyMode::kDiscard;
    sink.set_announced(head.content_length);
    return http::BodyMode::kStream;
  };
  http::Request req;
  req.url = r.url;
  req.connect_timeout = std::chrono::seconds(15);
  req.head_timeout = std::chrono::seconds(30);
  req.https_redirects_only = true;
  auto resp = http::Default().Stream(ctx, req, on_head, sink);
  base::Status closed = sink.Close();
  if (sink.total() > kMaxArchiveBytes)
    return base::Errorf("download {} {}: larger than the {} byte limit", r.name, r.version,
                        kMaxArchiveBytes);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200)
    return base::Errorf("download {} {}: {}", r.name, r.version, resp->Status());
  KELTO_TRY(closed);
  KELTO_TRY_ASSIGN(base::Digest got, sink.Finish());
  if (got.hex() != pin)
    return base::Errorf("runtime integrity check failed: expected {}, got {}", r.sha256, got.hex());

  std::string dest = base::JoinPath(runtime::Root(home.root), r.name, r.version);
  KELTO_TRY(base::MakeDirs(dest, kDirMode));
  KELTO_TRY(ExtractTGZ(ctx, temp.path(), dest));
  KELTO_TRY_ASSIGN(std::string cli, FindBinary(dest, "llama-cli"));
  auto server = FindBinary(dest, "llama-server");

  Current current{.name = r.name,
                  .version = r.version,
                  .cli = base::AbsPath(cli),
                  .server = server ? base::AbsPath(*server) : std::string()};
  std::string path = CurrentPath(home.root);
  KELTO_TRY(base::MakeDirs(base::DirPath(path), kDirMode));
  return base::WriteFileAtomic(path, base::ToJSON(base::EncodeJson(current), 2), 0644);
}

}  // namespace kelto::runtimeinstall
