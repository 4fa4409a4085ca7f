// Parses the text and Markdown files named on the command line with the
// program's own parser and prints "<bytes> <seconds>": the bytes parsed and
// the best wall time of three rounds over all of them. The files are read
// into memory first, so only parsing is timed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "docs/parse.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, std::string>> files;
  size_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    auto data = kelto::base::ReadFileLimited(argv[i], UINT64_MAX);
    if (!data) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    bytes += data->size();
    files.emplace_back(argv[i], std::move(*data));
  }
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (const auto& [name, data] : files) {
      auto doc = kelto::docs::ParsePackedBytes(name, data, kelto::docs::DefaultLimits());
      if (!doc) {
        std::fprintf(stderr, "%s\n", doc.error().message().c_str());
        return 1;
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (round == 0 || s < best) best = s;
  }
  std::printf("%zu %.6f\n", bytes, best);
  return 0;
}
