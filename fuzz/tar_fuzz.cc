// fuzz-deps: kelto_archive kelto_base
// Reads arbitrary bytes as a tar archive, and as a gzip stream of one, with
// the strict options every format starts from; nothing may crash, hang or
// allocate without bound.

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/io.h"

namespace {

void ReadArchive(kelto::base::Source& in, bool strict) {
  kelto::archive::TarReadOptions opts;
  opts.refuse_unsafe_names = strict;
  opts.refuse_links = strict;
  opts.refuse_unknown_types = strict;
  opts.max_entry_size = 1 << 20;
  kelto::archive::TarReader tar(in, opts);
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto h = tar.Next();
    if (!h || !*h) return;
    if (i % 2 == 0) {
      auto all = tar.ReadAll(1 << 16);
      if (!all) return;
    } else {
      for (;;) {
        auto k = tar.Read(buf, sizeof buf);
        if (!k || *k == 0) break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    kelto::base::StringSource src(bytes);
    ReadArchive(src, size % 2 == 0);
  }
  {
    kelto::base::StringSource src(bytes);
    kelto::archive::GzipReader gz(src);
    ReadArchive(gz, true);
  }
  return 0;
}
