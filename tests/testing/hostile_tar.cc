/*
 * Builds a tar in memory with archive::TarWriter: `headers` type 'x' entries, each filled with as
 * many 14-byte records as fit in `bytes_each`, then one regular file holding "x", gzipped
 * afterwards when asked. Write failures become test expectations, so the bytes are still returned.
 */
#include "testing/hostile_tar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/io.h"

namespace kelto::testing {

std::string PaxChainTar(int headers, size_t bytes_each, const std::string& name, Gzip gzip) {
  base::StringSink tar_bytes;
  archive::TarWriter tar(tar_bytes);
  for (int h = 0; h < headers; ++h) {
    std::string records;
    // "14 k<8 digits>=\n": 14 bytes a record, each key new.
    for (size_t i = 0; records.size() + 14 <= bytes_each; ++i)
      records += fmt::format("14 k{:03}{:05}=\n", h % 1000, i % 100000);
    // The header's size is the records' exact length; bytes_each 100 gives 7 records (84 + 14 = 98
    // fits, 98 + 14 = 112 does not), so size 98.
    archive::TarHeader x{.name = "PaxHeaders/" + name,
                         .type = static_cast<archive::EntryType>('x'),
                         .size = static_cast<int64_t>(records.size())};
    EXPECT_TRUE(tar.WriteHeader(x));
    EXPECT_TRUE(tar.Write(records));
  }
  EXPECT_TRUE(tar.WriteFile({.name = name}, "x"));
  EXPECT_TRUE(tar.Close());
  if (gzip == Gzip::kNo) return tar_bytes.data();
  base::StringSink out;
  archive::GzipWriter gz(out);
  EXPECT_TRUE(gz.Write(tar_bytes.data()));
  EXPECT_TRUE(gz.Close());
  return out.data();
}

}  // namespace kelto::testing
