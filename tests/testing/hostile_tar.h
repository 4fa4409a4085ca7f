#pragma once

// Archives made to exhaust a reader, shared by the tests of every command
// that unpacks one.

#include <cstddef>
#include <string>

namespace kelto::testing {

// A tar whose one regular file `name` (holding "x") follows `headers`
// chained PAX extended headers, each about `bytes_each` bytes of records
// under keys of their own that no header field takes. Read without bounds,
// its records take many times their size in memory. With `gzip` the tar
// comes gzip-compressed.
enum class Gzip { kNo, kYes };
std::string PaxChainTar(int headers, size_t bytes_each, const std::string& name, Gzip gzip);

}  // namespace kelto::testing
