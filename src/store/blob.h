#pragma once

// Content named by its SHA-256, written and read through one hash and one
// check.
//
// BlobFile is the one writer of such content (the store's downloads, the
// unit store's blobs, a runtime archive being downloaded). Everything
// written goes to a temporary file in a folder of the caller's choosing and
// through SHA-256 at once; the file takes a name only when committed, and a
// file that is not committed is removed when the writer goes, so a failed
// or cancelled write leaves nothing behind.
//
// BlobCheck is its counterpart for blobs that are read rather than stored:
// a manifest or config read whole into memory, or a stored blob hashed
// again to see that it is still what its digest says.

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
#include "http/client.h"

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

// The answer to `req` from `client`, a 200 answer's body written to `file`:
// the file is opened once the answer is known to be it, for `total` bytes
// (when negative, the length the answer gives), and `started` is called
// then. Other answers' bodies are kept in the response, not written. Fails
// with the client's errors and `file`'s.
base::Result<http::Response> FetchInto(const base::Context& ctx, http::Client& client,
                                       const http::Request& req, BlobFile& file, int64_t total = -1,
                                       const std::function<void()>& started = nullptr);

// Whether a blob whose `size` bytes hash to `got` is the one expected:
// `want_digest` (unless empty) and `want_size` (unless negative). Fails with
// code kInvalid: "blob <want_digest>: content does not match its digest",
// or "blob <got>: wrote N bytes, expected M".
base::Status ExpectBlob(const base::Digest& got, uint64_t size, std::string_view want_digest,
                        int64_t want_size);

// A blob checked as it is read: everything written goes through SHA-256 and
// is counted, and with Keep::kBytes is also kept in memory (a small blob read
// whole; the caller limits its size).
class BlobCheck : public base::Sink {
 public:
  enum class Keep { kNothing, kBytes };

  explicit BlobCheck(Keep keep);
  BlobCheck(BlobCheck&&) noexcept;
  BlobCheck& operator=(BlobCheck&&) = delete;
  ~BlobCheck() override;

  base::Status Write(std::string_view data) override;
  // Bytes written so far.
  uint64_t bytes() const;
  // Whether everything written is the blob `want`, with `want_size` bytes
  // unless negative. Nothing may be written afterwards. Fails only when
  // SHA-256 cannot be had.
  base::Result<bool> Matches(const base::Digest& want, int64_t want_size);
  // What was kept; empty with Keep::kNothing.
  std::string Take() { return std::move(kept_); }

 private:
  Keep keep_;
  std::string kept_;
  std::unique_ptr<crypto::HashingSink> hash_;
  std::optional<base::Digest> digest_;
};

}  // namespace kelto::store
