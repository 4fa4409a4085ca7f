// Resolves an unpinned model URL into a store the way `kelto` does (one
// pass that writes the blob and hashes it on the way) and prints the digest,
// the milliseconds it took and the peak resident memory in KiB.
//
//   kelto-bench-download <store root> <url>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "store/resolve.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = kelto::store::OpenRoot(argv[1]);
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  auto start = std::chrono::steady_clock::now();
  auto m = kelto::store::Resolve(*store, argv[2], "");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!m) return std::fprintf(stderr, "%s\n", m.error().message().c_str()), 1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s %.0f %ld\n", std::string(m->digest->hex()).c_str(), ms.count(), ru.ru_maxrss);
  return 0;
}
