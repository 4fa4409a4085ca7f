/*
 * Keeps problem lines in the order added. Append copies another list's lines after its own, Render
 * writes them under a heading, and ToStatus turns a list that is not empty into one kInvalid
 * error.
 */
#include "base/problems.h"

namespace kelto::base {

void Problems::Append(const Problems& other) { Append(other.items_); }

void Problems::Append(const std::vector<std::string>& problems) {
  items_.insert(items_.end(), problems.begin(), problems.end());
}

std::string Problems::Render(std::string_view heading) const {
  std::string out(heading);
  for (const auto& p : items_) {
    out += "\n  - ";
    out += p;
  }
  return out;
}

Status Problems::ToStatus(std::string_view heading) const {
  // An empty list is Ok whatever the heading.
  if (items_.empty()) return Ok();
  return Fail(Render(heading), Code::kInvalid);
}

}  // namespace kelto::base
