#pragma once

// gzip (RFC 1952) over zlib's deflate. The writer's bytes depend only on the
// input and the level: the header names no file, carries no comment or extra
// field, holds 0 as modification time and 255 (unknown) as operating system,
// so one build repeats its output byte for byte.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kelto::archive {

// zlib's default level (6).
inline constexpr int kDefaultCompression = -1;

// Compresses everything written into one gzip member on `out`, which it
// does not own. Close writes the rest and the trailer; a writer destroyed
// unclosed leaves an incomplete stream.
class GzipWriter : public base::Sink {
 public:
  explicit GzipWriter(base::Sink& out, int level = kDefaultCompression);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Status Write(std::string_view data) override;
  base::Status Close() override;

 private:
  base::Status Start();
  base::Status Deflate(std::string_view data, int flush);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decompresses a gzip stream (one or more members, as gzip itself allows)
// from `in`, which it does not own. Errors:
//   "EOF"                  the input is empty
//   "unexpected EOF"       the input ends inside a member
//   "gzip: invalid header" the bytes are not a gzip member
//   "gzip: invalid checksum" the trailer's CRC-32 or length does not match
//   "gzip: corrupt deflate data" the compressed data is damaged
// Errors of `in` itself are passed on unchanged.
class GzipReader : public base::Source {
 public:
  explicit GzipReader(base::Source& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; Read does it on first use otherwise.
  base::Status ReadHeader();
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Result<int> Byte();  // -1 at the end of the input
  base::Status Need();       // fills the input buffer or fails "unexpected EOF"
  base::Status Header(bool first);
  base::Status Trailer();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::archive
