/*
 * Builds and reads the packed form of a document's units. Lines go into one buffer first, each
 * followed by a line feed, and `starts_` records where each line begins. Units are then recorded
 * as fixed entries naming a run of those lines and a heading node. NodeOf reuses the nodes of the
 * last unit's path, so sharing works best when units are added in document order. Reading slices
 * the buffer, and At or Unpack rebuild ordinary Units from it.
 */
#include "docs/packed.h"

#include <algorithm>
#include <cstring>

#include "docs/space.h"

namespace kelto::docs {

// Sizes the buffers in a first pass, counting each line's bytes plus its line feed, so the second
// pass appends without regrowth.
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
  // The leading 0 is pushed only with the first line, so an empty table has no starts and
  // line_count gives 0.
  if (starts_.empty()) starts_.push_back(0);
  text_.append(line);
  text_.push_back('\n');
  starts_.push_back(static_cast<uint32_t>(text_.size()));
}

// Each line's end offset is pushed as the next start, so "a\nb\n" gives starts 0, 2, 4 (two
// lines), and an empty text leaves only 0.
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
  AddUnitAt(locator, first_line, lines, NodeOf(locator.heading), flags);
}

void PackedUnits::AddUnitAt(const Locator& locator, size_t first_line, size_t lines,
                            uint32_t heading, const std::vector<std::string>& flags) {
  Entry e;
  e.page = locator.page;
  e.start_line = locator.start_line;
  e.end_line = locator.end_line;
  e.first_line = static_cast<uint32_t>(first_line);
  e.lines = static_cast<uint32_t>(lines);
  e.heading = heading;
  // Units are appended in order, so `flags_` stays sorted by unit number; the lower_bound in
  // flags() relies on this.
  if (!flags.empty()) flags_.emplace_back(static_cast<uint32_t>(units_.size()), flags);
  units_.push_back(e);
}

uint32_t PackedUnits::AddNode(uint32_t parent, std::string_view part) {
  Node n;
  n.parent = parent;
  n.at = static_cast<uint32_t>(headings_.size());
  n.len = static_cast<uint32_t>(part.size());
  // Storing the full path length lets Path size its result once. For example, a part "B" under a
  // root part "A" gets 1 + 5 + 1 = 7, since " › " takes five bytes in UTF-8.
  n.size = static_cast<uint32_t>(
      parent == kNoHeading ? part.size() : nodes_[parent].size + kHeadingJoin.size() + part.size());
  headings_.append(part);
  nodes_.push_back(n);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Walks the parts of `path` depth by depth, reusing the previous unit's node while the part at
// that depth matches. After the first mismatch every later part gets a new node. So "A › C" after
// "A › B" reuses A and adds C, while a path that only matches an earlier unit's path gets fresh
// nodes.
uint32_t PackedUnits::NodeOf(std::string_view path) {
  if (path.empty()) return kNoHeading;
  // The last unit's path, its nodes from the first part on.
  std::vector<uint32_t> before;
  if (!units_.empty()) {
    for (uint32_t n = units_.back().heading; n != kNoHeading; n = nodes_[n].parent)
      before.push_back(n);
    std::reverse(before.begin(), before.end());
  }
  uint32_t node = kNoHeading;
  size_t depth = 0;
  for (;;) {
    const size_t cut = path.find(kHeadingJoin);
    const std::string_view part = path.substr(0, cut);
    if (depth < before.size() && node_part(before[depth]) == part) {
      node = before[depth];
    } else {
      before.clear();
      node = AddNode(node, part);
    }
    ++depth;
    if (cut == std::string_view::npos) return node;
    path.remove_prefix(cut + kHeadingJoin.size());
  }
}

std::string PackedUnits::Path(uint32_t n) const {
  if (n == kNoHeading) return {};
  std::string out(nodes_[n].size, '\0');
  // Fills the string from its end backwards while climbing to the root, writing each part and then
  // a join before it until the root.
  for (size_t end = out.size();; n = nodes_[n].parent) {
    const std::string_view part = node_part(n);
    end -= part.size();
    std::memcpy(out.data() + end, part.data(), part.size());
    if (nodes_[n].parent == kNoHeading) break;
    end -= kHeadingJoin.size();
    std::memcpy(out.data() + end, kHeadingJoin.data(), kHeadingJoin.size());
  }
  return out;
}

void PackedUnits::Shrink() {
  starts_.shrink_to_fit();
  headings_.shrink_to_fit();
  nodes_.shrink_to_fit();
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
  // A unit without lines has no start of its own, so this gives 0.
  return units_[u].lines == 0 ? 0 : starts_[units_[u].first_line];
}

std::string_view PackedUnits::text(size_t u) const {
  const Entry& e = units_[u];
  if (e.lines == 0) return {};
  // A unit's lines are contiguous in the buffer, so its text is one slice whose inner line feeds
  // act as the joins.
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
    // The difference of starts counts each line's bytes plus its line feed.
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
  // Swapping with an empty vector frees the units' memory, which clear() would keep.
  std::vector<Unit>().swap(doc.units);
  return PackedDocument{std::move(doc), std::move(units)};
}

Document PackedDocument::Unpacked() const {
  // Copying `about` is cheap because Of left its units empty.
  Document doc = about;
  doc.units = units.Unpack();
  return doc;
}

}  // namespace kelto::docs
