#pragma once

// A blob being written: the one writer of content named by its SHA-256 (the
// store's downloads, the unit store's blobs, a runtime archive being
// downloaded). Everything written goes to a temporary file in a folder of
// the caller's choosing and through SHA-256 at once; the file takes a name
// only when committed, and a file that is not committed is removed when the
// writer goes, so a failed or cancelled write leaves nothing behind.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"

namespace kelto::crypto {
class HashingSink;
}

namespace kelto::store {

// Download progress: bytes received so far and the announced total (-1 when
// none was announced). May be empty.
using Progress = std::function<void(int64_t received, int64_t total)>;

class BlobFile : public base::Sink {
 public:
  struct Options {
    // The temporary file: "<dir>/<prefix>XXXXXX<suffix>", created with
    // `mode`.
    std::string dir;
    std::string prefix;
    std::string suffix;
    mode_t mode = 0644;
    // When not negative, the most bytes taken: the write that brings more
    // keeps one byte past the limit (so that over_limit() tells) and fails
    // with `too_large` (code kInvalid).
    int64_t max_bytes = -1;
    std::string too_large = "blob larger than its limit";
    // Called after each write with the bytes written so far and the total
    // given to Open.
    Progress progress;
  };

  explicit BlobFile(Options opts);
  BlobFile(BlobFile&&) noexcept;
  BlobFile& operator=(BlobFile&&) = delete;
  ~BlobFile() override;

  // Creates the temporary file now (the first write does otherwise);
  // `total` is the length announced for it, -1 for none, passed to progress.
  base::Status Open(int64_t total = -1);
  base::Status Write(std::string_view data) override;
  // Appends the rest of `in` from its current position (not counted
  // against Options::max_bytes), copied by the
  // kernel where the file systems allow it, and hashes it by reading the
  // copy back, so the digest is always that of the bytes stored. Fails with
  // the file system's or the context's error.
  base::Status CopyFrom(const base::Context& ctx, base::FileSource& in);

  // Bytes written so far.
  uint64_t bytes() const;
  // Whether more than Options::max_bytes were offered.
  bool over_limit() const;
  // The path of the temporary file ("" before it is created).
  const std::string& temp_path() const;

  // The digest of everything written; nothing may be written afterwards.
  // Called again, gives the same digest.
  base::Result<base::Digest> Digest();
  // Closes the file (reporting what the close reports) and moves it to
  // `path`; with Replace::kNo fails with code kExists when `path` is taken.
  base::Status CommitAs(const std::string& path, base::Replace replace = base::Replace::kYes);
  // Closes the file without giving it a name, for reading it back from
  // temp_path(); it is still removed when the writer goes.
  base::Status CloseTemporary();

 private:
  Options opts_;
  base::AtomicFile file_;
  std::unique_ptr<crypto::HashingSink> hash_;
  std::optional<base::Digest> digest_;
  int64_t total_ = -1;
  bool over_ = false;
};

}  // namespace kelto::store
