#pragma once

// A document's units in the compact form a collection holds them in while
// it is changed: the bytes of every line in one buffer, each line followed
// by a line feed, with a table of where lines start, and per unit a small
// fixed record. A line costs its bytes and five more, rather than a string
// of its own, so a large collection fits in little more memory than its
// text. Heading paths are held as a tree of their headings, each kept once
// however many sections lie under it, so that many short sections under
// long headings cost no more than their lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/document.h"

namespace kelto::docs {

class PackedUnits {
 public:
  PackedUnits() = default;
  // The units packed. Implicit, so records of units read naturally where a
  // packed form is held.
  PackedUnits(const std::vector<Unit>& units);  // NOLINT(google-explicit-constructor)

  // ---- building: lines first, then the units that take them.

  // Makes room for `lines` more lines of `bytes` bytes in all, their line
  // feeds counted.
  void Reserve(size_t bytes, size_t lines);
  // Adds a line (without its terminator) to the line table.
  void AppendLine(std::string_view line);
  // Takes `lines`, lines each followed by a line feed, as the line table,
  // which must be empty; an empty text is no line.
  void TakeLines(std::string lines);
  // The number of lines in the line table.
  size_t line_count() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // Line `i` of the line table.
  std::string_view TableLine(size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
  }
  // Adds a unit made of `lines` lines of the line table from `first_line`
  // on. Lines no unit takes are kept but never read.
  void AddUnit(const Locator& locator, size_t first_line, size_t lines,
               const std::vector<std::string>& flags = {});
  // Gives back memory reserved beyond what is held, but for the lines'
  // bytes, which a copy would cost more than their spare room.
  void Shrink();

  // ---- reading

  // The number of units.
  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  // Unit `u`'s locator, its heading and its flags.
  Locator locator(size_t u) const;
  int page(size_t u) const { return units_[u].page; }
  int start_line(size_t u) const { return units_[u].start_line; }
  int end_line(size_t u) const { return units_[u].end_line; }
  std::string heading(size_t u) const { return Path(units_[u].heading); }
  std::vector<std::string> flags(size_t u) const;

  // ---- the heading tree. A heading path is a node: the node of the path
  // without its last part (kNoHeading for none) and that part; paths join
  // their parts with kHeadingJoin. Units with the same path share its node,
  // and a path shares the nodes of its leading parts with the path of the
  // unit before it. Nodes come before the nodes and units that refer to
  // them.
  static constexpr std::string_view kHeadingJoin = " › ";
  static constexpr uint32_t kNoHeading = UINT32_MAX;
  size_t node_count() const { return nodes_.size(); }
  uint32_t node_parent(size_t n) const { return nodes_[n].parent; }
  std::string_view node_part(size_t n) const {
    return std::string_view(headings_).substr(nodes_[n].at, nodes_[n].len);
  }
  // The bytes of the whole path of node `n`.
  size_t node_size(size_t n) const { return nodes_[n].size; }
  // Unit `u`'s heading node, kNoHeading when its heading is empty.
  uint32_t heading_node(size_t u) const { return units_[u].heading; }
  // Node `n`'s path, kNoHeading giving "".
  std::string Path(uint32_t n) const;
  // Adds a node under `parent` (kNoHeading or an existing node) and gives
  // its number; for the readers of stored units.
  uint32_t AddNode(uint32_t parent, std::string_view part);
  // Adds a unit as AddUnit does whose heading is node `heading`.
  void AddUnitAt(const Locator& locator, size_t first_line, size_t lines, uint32_t heading,
                 const std::vector<std::string>& flags = {});
  // The first line of unit `u` in the line table.
  size_t first_line(size_t u) const { return units_[u].first_line; }
  // The number of lines of unit `u`, and its line `k`.
  size_t lines(size_t u) const { return units_[u].lines; }
  std::string_view line(size_t u, size_t k) const { return TableLine(units_[u].first_line + k); }
  // Unit `u`'s lines joined by "\n", as one piece of the buffer.
  std::string_view text(size_t u) const;
  // Where text(u) begins in the buffer of all lines, buffer().
  uint64_t text_at(size_t u) const;
  const std::string& buffer() const { return text_; }

  // Unit `u` as a Unit, and all of them.
  Unit At(size_t u) const;
  std::vector<Unit> Unpack() const;
  // Σ over the lines of every unit of (line bytes + 1), as UnitBytes.
  int64_t Bytes() const;
  // Whether some line of some unit is not blank.
  bool HasText() const;

  bool operator==(const PackedUnits& other) const { return Unpack() == other.Unpack(); }

 private:
  struct Entry {
    int32_t page = 0;
    int32_t start_line = 0;
    int32_t end_line = 0;
    uint32_t first_line = 0;
    uint32_t lines = 0;
    uint32_t heading = kNoHeading;
  };
  struct Node {
    uint32_t parent = kNoHeading;
    uint32_t at = 0;  // its part in headings_
    uint32_t len = 0;
    uint32_t size = 0;  // the bytes of its whole path
  };
  // The node of `path`, made of the nodes of the last unit's path where
  // they lead it.
  uint32_t NodeOf(std::string_view path);

  std::string text_;              // every line and a line feed after it
  std::vector<uint32_t> starts_;  // where each line starts in text_, and the end
  std::string headings_;          // the parts of the heading nodes
  std::vector<Node> nodes_;
  std::vector<Entry> units_;
  std::vector<std::pair<uint32_t, std::vector<std::string>>> flags_;  // the units that have flags
};

// A parsed document with its units packed: what a collection adds.
struct PackedDocument {
  Document about;  // the document but for its units, which stay empty here
  PackedUnits units;

  // `doc` with its units packed; its units are released.
  static PackedDocument Of(Document doc);
  // The document with its units unpacked.
  Document Unpacked() const;
};

}  // namespace kelto::docs
