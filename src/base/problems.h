#pragma once

// Collecting every problem instead of stopping at the first: validators of
// manifests, suites, workflows and catalogs add one line per problem and
// report them together, so a user can fix a file in one pass.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelto::base {

class Problems {
 public:
  // Adds one problem; its text is kept as given.
  void Add(std::string problem) { items_.push_back(std::move(problem)); }
  template <typename... Args>
  void Addf(fmt::format_string<Args...> f, Args&&... args) {
    items_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  // Adds every problem of `other`, in order.
  void Append(const Problems& other);
  void Append(const std::vector<std::string>& problems);

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::string>& items() const { return items_; }

  // `heading` followed by one line per problem, each "\n  - <problem>":
  //   invalid manifest:
  //     - version is required
  //     - capabilities[0]: unknown capability "x"
  std::string Render(std::string_view heading) const;
  // Ok when there is no problem, else one error (code kInvalid) whose text
  // is Render(heading).
  Status ToStatus(std::string_view heading) const;

 private:
  std::vector<std::string> items_;
};

// Where each part of a document stood: a path such as "models[0].source" or
// "mcp_servers.web.timeout" and its 1-based line, so that a problem found
// after decoding can still name its line.
class LineIndex {
 public:
  // The line of `path`; 0 when it was not recorded.
  int Line(std::string_view path) const {
    auto it = lines_.find(path);
    return it == lines_.end() ? 0 : it->second;
  }
  void Set(std::string path, int line) { lines_[std::move(path)] = line; }
  const std::map<std::string, int, std::less<>>& entries() const { return lines_; }

 private:
  std::map<std::string, int, std::less<>> lines_;
};

}  // namespace kelto::base
