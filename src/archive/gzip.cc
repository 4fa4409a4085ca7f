/*
 * Implements gzip on top of zlib's raw deflate. The writer emits its fixed ten-byte header lazily,
 * on the first Write or on Close. It pushes data through deflate into a 64 KiB buffer that is
 * flushed to the sink, and Close finishes the stream and appends the CRC-32 and length trailer.
 * The reader parses each member's header byte by byte from the same input buffer that inflate
 * consumes, inflates the body while keeping a CRC and length, checks the trailer, and then looks
 * for another member, so concatenated members read as one stream. Any reader error is stored and
 * repeated by every later call.
 */
#include "archive/gzip.h"

#include <zlib.h>

#include <cstring>
#include <optional>

namespace kelto::archive {

namespace {

// The size of the writer's output buffer and of the reader's input buffer.
constexpr size_t kBufSize = 1 << 16;

base::Error InvalidGzipHeader() {
  return base::Error("gzip: invalid header", base::Code::kInvalid);
}

// Appends `v` least significant byte first, as the gzip trailer stores its numbers; 0x01020304
// becomes the bytes 04 03 02 01.
void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---------------------------------------------------------------- writer

struct GzipWriter::Impl {
  explicit Impl(base::Sink& o, int l) : out(o), level(l), buf(kBufSize) {}
  base::Sink& out;
  int level;
  z_stream zs{};
  // Set only after deflateInit2 succeeds, so the destructor calls deflateEnd only on an
  // initialised stream.
  bool started = false;
  bool closed = false;
  // CRC-32 of the uncompressed bytes, as the trailer carries it.
  uint32_t crc = 0;
  // Uncompressed length, wrapping modulo 2^32 as the trailer's length field does.
  uint32_t size = 0;
  std::vector<char> buf;
};

GzipWriter::GzipWriter(base::Sink& out, int level) : impl_(std::make_unique<Impl>(out, level)) {}

GzipWriter::~GzipWriter() {
  if (impl_->started) deflateEnd(&impl_->zs);
}

// Window bits of -15 select raw deflate with no zlib wrapper, so this code writes the gzip header
// and trailer itself.
base::Status GzipWriter::Start() {
  Impl& m = *impl_;
  if (deflateInit2(&m.zs, m.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("gzip: cannot start the compressor");
  m.started = true;
  m.crc = crc32(0, nullptr, 0);
  // ID1 ID2 CM FLG MTIME(4) XFL OS
  std::string header = {'\x1f', '\x8b', '\x08', '\x00', '\0', '\0', '\0', '\0'};
  // The extra-flags byte marks the best-compression (2) and fastest (4) levels; every other level
  // leaves it 0.
  char xfl = 0;
  if (m.level == Z_BEST_COMPRESSION) xfl = 2;
  if (m.level == Z_BEST_SPEED) xfl = 4;
  header.push_back(xfl);
  header.push_back('\xff');
  return m.out.Write(header);
}

// Each pass hands deflate the whole output buffer and writes out whatever it produced. Without
// Z_FINISH, the loop stops once all input is taken and the buffer was not filled, which means no
// output is pending. With Z_FINISH, it repeats until deflate reports the stream end.
base::Status GzipWriter::Deflate(std::string_view data, int flush) {
  Impl& m = *impl_;
  // zlib's next_in is not const, but deflate only reads through it.
  m.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  m.zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    m.zs.next_out = reinterpret_cast<Bytef*>(m.buf.data());
    m.zs.avail_out = static_cast<uInt>(m.buf.size());
    int rc = deflate(&m.zs, flush);
    if (rc == Z_STREAM_ERROR) return base::Fail("gzip: compressor failed");
    size_t have = m.buf.size() - m.zs.avail_out;
    if (have > 0) KELTO_TRY(m.out.Write(std::string_view(m.buf.data(), have)));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (m.zs.avail_in == 0 && m.zs.avail_out != 0) {
      return {};
    }
  }
}

base::Status GzipWriter::Write(std::string_view data) {
  Impl& m = *impl_;
  if (m.closed) return base::Fail("gzip: write after close");
  if (!m.started) KELTO_TRY(Start());
  // zlib counts in uInt: feed large writes in pieces.
  while (!data.empty()) {
    // Pieces of at most 1 GiB keep each length within zlib's uInt.
    std::string_view piece = data.substr(0, 1u << 30);
    m.crc =
        crc32(m.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    m.size += static_cast<uint32_t>(piece.size());
    KELTO_TRY(Deflate(piece, Z_NO_FLUSH));
    data.remove_prefix(piece.size());
  }
  return {};
}

// Repeated calls do nothing. A writer that never saw a Write still emits a header, an empty
// deflate stream and a trailer. `closed` is set only after the final deflate succeeds, so a failed
// finish leaves the writer open.
base::Status GzipWriter::Close() {
  Impl& m = *impl_;
  if (m.closed) return {};
  if (!m.started) KELTO_TRY(Start());
  KELTO_TRY(Deflate({}, Z_FINISH));
  m.closed = true;
  std::string trailer;
  PutLE32(trailer, m.crc);
  PutLE32(trailer, m.size);
  return m.out.Write(trailer);
}

// ---------------------------------------------------------------- reader

struct GzipReader::Impl {
  explicit Impl(base::Source& i) : in(i), inbuf(kBufSize) {}
  enum class State { kHeader, kBody, kDone };
  base::Source& in;
  std::vector<char> inbuf;
  z_stream zs{};
  // True once inflateInit2 succeeded; later members reuse the inflater through inflateReset, and
  // the destructor frees it.
  bool inflating = false;
  State state = State::kHeader;
  uint32_t crc = 0;
  uint32_t size = 0;
  std::optional<base::Error> failed;  // sticky: every later read repeats it
};

GzipReader::GzipReader(base::Source& in) : impl_(std::make_unique<Impl>(in)) {}

GzipReader::~GzipReader() {
  if (impl_->inflating) inflateEnd(&impl_->zs);
}

// Refills only when inflate has used up the buffer. Input ending here is inside a member's body,
// hence "unexpected EOF".
base::Status GzipReader::Need() {
  Impl& m = *impl_;
  if (m.zs.avail_in > 0) return {};
  KELTO_TRY_ASSIGN(size_t k, m.in.Read(m.inbuf.data(), m.inbuf.size()));
  if (k == 0) return base::Unexpected(base::UnexpectedEOF());
  m.zs.next_in = reinterpret_cast<Bytef*>(m.inbuf.data());
  m.zs.avail_in = static_cast<uInt>(k);
  return {};
}

// Takes header and trailer bytes from the inflater's own input buffer, so bytes inflate left over
// after a member's end are read before the source is asked for more.
base::Result<int> GzipReader::Byte() {
  Impl& m = *impl_;
  if (m.zs.avail_in == 0) {
    KELTO_TRY_ASSIGN(size_t k, m.in.Read(m.inbuf.data(), m.inbuf.size()));
    if (k == 0) return -1;
    m.zs.next_in = reinterpret_cast<Bytef*>(m.inbuf.data());
    m.zs.avail_in = static_cast<uInt>(k);
  }
  int b = *m.zs.next_in;
  ++m.zs.next_in;
  --m.zs.avail_in;
  return b;
}

// An input that ends before the first byte of a member fails "EOF" for the first member and ends
// the stream cleanly (kDone) for any later one. Bytes after a member that do not start with 0x1f
// fail as an invalid header.
base::Status GzipReader::Header(bool first) {
  Impl& m = *impl_;
  KELTO_TRY_ASSIGN(int id1, Byte());
  if (id1 < 0) {
    if (first) return base::Fail("EOF", base::Code::kIO);
    m.state = Impl::State::kDone;
    return {};
  }
  // Once a member has begun, the end of input is always unexpected.
  auto next = [&]() -> base::Result<int> {
    KELTO_TRY_ASSIGN(int b, Byte());
    if (b < 0) return base::Unexpected(base::UnexpectedEOF());
    return b;
  };
  if (id1 != 0x1f) return base::Unexpected(InvalidGzipHeader());
  KELTO_TRY_ASSIGN(int id2, next());
  KELTO_TRY_ASSIGN(int cm, next());
  if (id2 != 0x8b || cm != 8) return base::Unexpected(InvalidGzipHeader());
  KELTO_TRY_ASSIGN(int flg, next());
  // The three high flag bits are reserved and must be zero.
  if (flg & 0xe0) return base::Unexpected(InvalidGzipHeader());
  for (int i = 0; i < 6; ++i) KELTO_TRY(next());  // MTIME, XFL, OS
  if (flg & 0x04) {                               // FEXTRA
    KELTO_TRY_ASSIGN(int lo, next());
    KELTO_TRY_ASSIGN(int hi, next());
    // The extra field's length is little-endian: lo 0x10 and hi 0x01 skip 272 bytes.
    for (int n = lo | (hi << 8); n > 0; --n) KELTO_TRY(next());
  }
  for (int bit : {0x08, 0x10}) {  // FNAME, FCOMMENT: zero-terminated
    if (flg & bit) {
      for (;;) {
        KELTO_TRY_ASSIGN(int b, next());
        if (b == 0) break;
      }
    }
  }
  if (flg & 0x02) {  // FHCRC
    KELTO_TRY(next());
    KELTO_TRY(next());
  }
  if (!m.inflating) {
    if (inflateInit2(&m.zs, -15) != Z_OK) return base::Fail("gzip: cannot start the decompressor");
    m.inflating = true;
  } else {
    inflateReset(&m.zs);
  }
  // Each member has its own trailer, so the CRC and length restart here.
  m.crc = crc32(0, nullptr, 0);
  m.size = 0;
  m.state = Impl::State::kBody;
  return {};
}

// Compares the stored CRC and length with the ones counted over this member's inflated bytes; the
// bytes 04 03 02 01 read as 0x01020304.
base::Status GzipReader::Trailer() {
  Impl& m = *impl_;
  uint32_t want_crc = 0, want_size = 0;
  for (int i = 0; i < 8; ++i) {
    KELTO_TRY_ASSIGN(int b, Byte());
    if (b < 0) return base::Unexpected(base::UnexpectedEOF());
    if (i < 4)
      want_crc |= static_cast<uint32_t>(b) << (8 * i);
    else
      want_size |= static_cast<uint32_t>(b) << (8 * (i - 4));
  }
  if (want_crc != m.crc || want_size != m.size)
    return base::Fail("gzip: invalid checksum", base::Code::kInvalid);
  return {};
}

// Does nothing once the first header has been read. A failure is stored so that Read repeats it.
base::Status GzipReader::ReadHeader() {
  Impl& m = *impl_;
  if (m.failed) return base::Unexpected(*m.failed);
  if (m.state != Impl::State::kHeader) return {};
  auto st = Header(true);
  if (!st) m.failed = st.error();
  return st;
}

base::Result<size_t> GzipReader::Read(char* buf, size_t n) {
  Impl& m = *impl_;
  if (m.failed) return base::Unexpected(*m.failed);
  // A zero-length request returns at once and changes no state.
  if (n == 0) return size_t{0};
  auto run = [&]() -> base::Result<size_t> {
    if (m.state == Impl::State::kHeader) KELTO_TRY(Header(true));
    while (m.state == Impl::State::kBody) {
      KELTO_TRY(Need());
      m.zs.next_out = reinterpret_cast<Bytef*>(buf);
      // The request is capped at 1 GiB because avail_out is a uInt; a shorter result is allowed by
      // the Source contract.
      m.zs.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      uInt before = m.zs.avail_out;
      int rc = inflate(&m.zs, Z_NO_FLUSH);
      size_t got = before - m.zs.avail_out;
      if (got > 0) {
        m.crc = crc32(m.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got));
        m.size += static_cast<uint32_t>(got);
      }
      // At a member's end the trailer is checked and the next member's header read. If this pass
      // produced no bytes, the loop continues into that member, so an empty member never reads as
      // the end of the stream.
      if (rc == Z_STREAM_END) {
        KELTO_TRY(Trailer());
        KELTO_TRY(Header(false));
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR ||
                 rc == Z_STREAM_ERROR) {
        return base::Fail("gzip: corrupt deflate data", base::Code::kInvalid);
      }
      // Returns as soon as any bytes arrived; the next call resumes with whatever input remains
      // buffered.
      if (got > 0) return got;
    }
    // Reached only after the last member, when Header(false) has set kDone.
    return size_t{0};
  };
  // The first error is kept in `failed`, and every later Read or ReadHeader returns it.
  auto r = run();
  if (!r) m.failed = r.error();
  return r;
}

}  // namespace kelto::archive
