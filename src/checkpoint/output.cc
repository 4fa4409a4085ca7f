// Where checkpoints are written: a file the user names, or a fresh name in
// the home directory.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "checkpoint/checkpoint.h"

namespace kelto::checkpoint {
namespace {

// Takes a free store name for a checkpoint of `name` written now by
// creating the file empty; the caller fills it or removes it.
base::Result<std::string> ReserveStorePath(const store::Store& st, const std::string& name) {
  std::string dir = Dir(st);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  std::string stem = name + "-" + base::FormatTime(base::Time::Now().UTC(), "%Y%m%dT%H%M%SZ");
  for (int i = 1;; ++i) {
    std::string path =
        base::JoinPath(dir, stem + (i == 1 ? "" : "-" + std::to_string(i)) + kSuffix);
    auto taken = base::CreateExclusive(path, 0600);
    if (taken) return path;
    if (!taken.error().Is(base::Code::kExists)) return base::Unexpected(taken.error());
  }
}

// Removes a reserved store name unless the save succeeded.
class Reservation {
 public:
  explicit Reservation(std::string path) : path_(std::move(path)) {}
  ~Reservation() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

base::Result<Manifest> SaveFile(const std::string& path, const session::Session& s, Encrypt encrypt,
                                Seal seal, const std::string& weights, const Progress& progress) {
  std::error_code ec;
  auto kind = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(kind) && !std::filesystem::is_regular_file(kind) &&
      !std::filesystem::is_directory(kind)) {
    // A device or a pipe cannot be replaced by a rename: it is written in
    // place.
    KELTO_TRY_ASSIGN(auto out, archive::FileSink::Open(path, 0600));
    KELTO_TRY_ASSIGN(Manifest m, Save(out, s, encrypt, seal, weights, progress));
    KELTO_TRY(out.Close());
    return m;
  }
  std::string target = path;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) target = real.string();
  }
  base::AtomicFile file(target, 0600);
  KELTO_TRY(file.Open());
  archive::FdSink out(file.fd(), file.temp_path());
  KELTO_TRY_ASSIGN(Manifest m, Save(out, s, encrypt, seal, weights, progress));
  KELTO_TRY(file.Commit());
  return m;
}

base::Result<Saved> SaveToStore(const store::Store& store, const std::string& name,
                                const session::Session& s, Encrypt encrypt, Seal seal,
                                const std::string& weights, const Progress& progress) {
  KELTO_TRY_ASSIGN(std::string path, ReserveStorePath(store, name));
  Reservation reserved(path);
  KELTO_TRY_ASSIGN(Manifest m, SaveFile(path, s, encrypt, seal, weights, progress));
  reserved.Keep();
  return Saved{path, std::move(m)};
}

}  // namespace kelto::checkpoint
