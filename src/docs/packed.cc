#include "docs/packed.h"

#include <algorithm>
#include <cstring>

#include "docs/space.h"

namespace kelto::docs {

PackedUnits::PackedUnits(const std::vector<Unit>& units) {
  size_t bytes = 0, count = 0;
  for (const Unit& u : units) {
    count += u.lines.size();
    for (const auto& l : u.lines) bytes += l.size() + 1;
  }
  text_.reserve(bytes);
  starts_.reserve(count + 1);
  units_.reserve(units.size());
  for (const Unit& u : units) {
    const size_t first = line_count();
    for (const auto& l : u.lines) AppendLine(l);
    AddUnit(u.locator, first, u.lines.size(), u.flags);
  }
}

void PackedUnits::Reserve(size_t bytes, size_t lines) {
  text_.reserve(text_.size() + bytes);
  starts_.reserve(starts_.size() + lines + 1);
}

void PackedUnits::AppendLine(std::string_view line) {
  if (starts_.empty()) starts_.push_back(0);
  text_.append(line);
  text_.push_back('\n');
  starts_.push_back(static_cast<uint32_t>(text_.size()));
}

void PackedUnits::TakeLines(std::string lines) {
  text_ = std::move(lines);
  starts_.assign(1, 0);
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  for (const char* p = begin; p < end;) {
    const void* feed = std::memchr(p, '\n', static_cast<size_t>(end - p));
    p = feed ? static_cast<const char*>(feed) + 1 : end;
    starts_.push_back(static_cast<uint32_t>(p - begin));
  }
}

void PackedUnits::AddUnit(const Locator& locator, size_t first_line, size_t lines,
                          const std::vector<std::string>& flags) {
  Entry e;
  e.page = locator.page;
  e.start_line = locator.start_line;
  e.end_line = locator.end_line;
  e.first_line = static_cast<uint32_t>(first_line);
  e.lines = static_cast<uint32_t>(lines);
  if (!units_.empty() && heading(units_.size() - 1) == locator.heading) {
    e.heading_at = units_.back().heading_at;
  } else {
    e.heading_at = static_cast<uint32_t>(headings_.size());
    headings_.append(locator.heading);
  }
  e.heading_len = static_cast<uint32_t>(locator.heading.size());
  if (!flags.empty()) flags_.emplace_back(static_cast<uint32_t>(units_.size()), flags);
  units_.push_back(e);
}

void PackedUnits::Shrink() {
  starts_.shrink_to_fit();
  headings_.shrink_to_fit();
  units_.shrink_to_fit();
}

Locator PackedUnits::locator(size_t u) const {
  Locator l;
  l.page = page(u);
  l.start_line = start_line(u);
  l.end_line = end_line(u);
  l.heading = heading(u);
  return l;
}

std::vector<std::string> PackedUnits::flags(size_t u) const {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), static_cast<uint32_t>(u),
                             [](const auto& f, uint32_t v) { return f.first < v; });
  if (it == flags_.end() || it->first != u) return {};
  return it->second;
}

uint64_t PackedUnits::text_at(size_t u) const {
  return units_[u].lines == 0 ? 0 : starts_[units_[u].first_line];
}

std::string_view PackedUnits::text(size_t u) const {
  const Entry& e = units_[u];
  if (e.lines == 0) return {};
  const uint32_t a = starts_[e.first_line];
  const uint32_t b = starts_[e.first_line + e.lines] - 1;  // without the last line feed
  return std::string_view(text_).substr(a, b - a);
}

Unit PackedUnits::At(size_t u) const {
  Unit unit;
  unit.locator = locator(u);
  unit.lines.reserve(lines(u));
  for (size_t k = 0; k < lines(u); ++k) unit.lines.emplace_back(line(u, k));
  unit.flags = flags(u);
  return unit;
}

std::vector<Unit> PackedUnits::Unpack() const {
  std::vector<Unit> out;
  out.reserve(size());
  for (size_t u = 0; u < size(); ++u) out.push_back(At(u));
  return out;
}

int64_t PackedUnits::Bytes() const {
  int64_t total = 0;
  for (const Entry& e : units_) {
    if (e.lines != 0) total += starts_[e.first_line + e.lines] - starts_[e.first_line];
  }
  return total;
}

bool PackedUnits::HasText() const {
  for (size_t u = 0; u < size(); ++u) {
    if (!IsBlank(text(u))) return true;
  }
  return false;
}

PackedDocument PackedDocument::Of(Document doc) {
  PackedUnits units(doc.units);
  std::vector<Unit>().swap(doc.units);
  return PackedDocument{std::move(doc), std::move(units)};
}

Document PackedDocument::Unpacked() const {
  Document doc = about;
  doc.units = units.Unpack();
  return doc;
}

}  // namespace kelto::docs
