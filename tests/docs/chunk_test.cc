#include "docs/chunk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "docs/packed.h"
#include "docs/parse.h"

namespace kelto::docs {
namespace {

Unit TextUnit(std::vector<std::string> lines, int start = 1, std::string heading = "") {
  Unit u;
  u.locator.start_line = start;
  u.locator.end_line = start + static_cast<int>(lines.size()) - 1;
  u.locator.heading = std::move(heading);
  u.lines = std::move(lines);
  return u;
}

Unit PageUnit(int page, std::vector<std::string> lines) {
  Unit u;
  u.locator.page = page;
  u.lines = std::move(lines);
  return u;
}

Document Doc(std::vector<Unit> units, std::string_view seed = "doc") {
  return Document{.digest = crypto::DigestOf(seed).value(), .units = std::move(units)};
}

std::vector<Chunk> Cut(const Document& d, int size, int overlap) {
  auto chunks = ChunkDocument(d, size, overlap);
  EXPECT_TRUE(chunks.has_value());
  return chunks ? *chunks : std::vector<Chunk>{};
}

// n lines "l<k>" padded to exactly `bytes` bytes each.
std::vector<std::string> RepeatedLines(int n, size_t bytes) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    std::string l = "l" + std::to_string(k);
    l.resize(bytes, 'x');
    out.push_back(l);
  }
  return out;
}

// The piece ranges of each passage.
std::vector<std::pair<int, int>> Ranges(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : chunks) out.emplace_back(c.first, c.last);
  return out;
}

TEST(SplitLong, CutsAtSpacesAndNeverInsideACharacter) {
  // A line that fits is one piece.
  EXPECT_EQ(SplitLong("short line", 10), std::vector<std::string_view>{"short line"});

  // 5,000 bytes of words, window 2,000: every piece fits, and ends just after
  // a space that lies past byte 1,000 of the piece.
  std::string line;
  while (line.size() < 5000) line += "word" + std::to_string(line.size() % 97) + " ";
  line.resize(5000);
  auto pieces = SplitLong(line, 2000);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 2000u);
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].back(), ' ') << i;
      EXPECT_GT(pieces[i].size(), 1000u) << i;
    }
    joined += pieces[i];
  }
  EXPECT_EQ(joined, line);

  // Without spaces the cut falls at the limit, moved back to a character's
  // start: "é" is two bytes, so a limit of 7 gives pieces of 6 bytes.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "é";
  auto cut = SplitLong(accents, 7);
  for (auto p : cut) {
    EXPECT_TRUE(base::ValidUTF8(p)) << p;
    EXPECT_LE(p.size(), 7u);
  }
  EXPECT_EQ(cut.front().size(), 6u);

  // A space in the first half of the window is not used.
  EXPECT_EQ(SplitLong("ab cdefghijkl", 10), (std::vector<std::string_view>{"ab cdefghi", "jkl"}));
  // One past the half is.
  EXPECT_EQ(SplitLong("abcdef ghijkl", 10), (std::vector<std::string_view>{"abcdef ", "ghijkl"}));
}

TEST(ChunkDocument, SizesAndOverlaps) {
  // Lines of 39 bytes take 40 bytes of a window each.
  Document d = Doc({TextUnit(RepeatedLines(40, 39))});
  struct Case {
    int size, overlap;
    std::vector<std::pair<int, int>> want;
  };
  const Case cases[] = {
      // Window 400 bytes: 10 pieces; overlap 0: adjacent windows.
      {100, 0, {{0, 9}, {10, 19}, {20, 29}, {30, 39}}},
      // Overlap 20 tokens (80 bytes): the last 2 pieces open the next window.
      {100, 20, {{0, 9}, {8, 17}, {16, 25}, {24, 33}, {32, 39}}},
      // Overlap 60 is half the size or more: it becomes 100 / 5 = 20.
      {100, 60, {{0, 9}, {8, 17}, {16, 25}, {24, 33}, {32, 39}}},
      // So does a negative overlap.
      {100, -1, {{0, 9}, {8, 17}, {16, 25}, {24, 33}, {32, 39}}},
      // Size 0 means 500 tokens with 75 of overlap: everything in one window.
      {0, 0, {{0, 39}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ranges(Cut(d, c.size, c.overlap)), c.want) << c.size << " " << c.overlap;
  }
  // The default overlap (300 bytes) takes the last 7 pieces of a full window,
  // never its first piece.
  Document big = Doc({TextUnit(RepeatedLines(120, 39))});
  auto chunks = Cut(big, kDefaultChunkTokens, kDefaultOverlapTokens);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(Ranges(chunks)[0], (std::pair<int, int>{0, 49}));
  EXPECT_EQ(Ranges(chunks)[1], (std::pair<int, int>{43, 92}));
  // A piece as large as the window is taken alone, and the next window
  // still moves past it.
  Document huge = Doc({TextUnit({std::string(400, 'a'), "b", "c"})});
  EXPECT_EQ(Ranges(Cut(huge, 100, 90)), (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}}));
}

TEST(ChunkDocument, LocatorsTextsAndUnits) {
  Document d = Doc({
      TextUnit({"# Setup", "Plug it in.", "", "Press the button."}, 3, "Setup"),
      TextUnit({"   ", "\t"}, 7, "Blank"),
      TextUnit({"# Wi-Fi", "Join the network."}, 9, "Setup › Wi-Fi"),
  });
  auto chunks = Cut(d, 500, 75);
  ASSERT_EQ(chunks.size(), 2u);  // the blank unit gives no passage
  EXPECT_EQ(chunks[0].unit, 0);
  EXPECT_EQ(chunks[0].text, "# Setup\nPlug it in.\n\nPress the button.");
  EXPECT_EQ(chunks[0].locator, (Locator{0, 3, 6, "Setup"}));
  EXPECT_EQ(chunks[1].unit, 2);  // never shares a passage with another unit
  EXPECT_EQ(chunks[1].locator, (Locator{0, 9, 10, "Setup › Wi-Fi"}));
  EXPECT_EQ(chunks[1].locator.String(), "lines 9–10 · Setup › Wi-Fi");

  // Passages of a page carry the page and no lines.
  Document pdf = Doc({PageUnit(4, RepeatedLines(20, 39))});
  for (const auto& c : Cut(pdf, 100, 0)) EXPECT_EQ(c.locator, (Locator{4, 0, 0, ""}));

  // A long line's pieces keep its line number.
  Document long_line = Doc({TextUnit({"intro", std::string(900, 'z'), "outro"}, 5)});
  auto parts = Cut(long_line, 100, 0);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].locator, (Locator{0, 5, 5, ""}));
  EXPECT_EQ(parts[1].locator, (Locator{0, 6, 6, ""}));
  EXPECT_EQ(parts[2].locator, (Locator{0, 6, 6, ""}));
  EXPECT_EQ(parts[3].locator, (Locator{0, 6, 7, ""}));
  EXPECT_EQ(parts[3].text, std::string(100, 'z') + "\noutro");
}

TEST(ChunkDocument, IdentifiersComeFromContent) {
  std::vector<Unit> units = {TextUnit(RepeatedLines(40, 39)), PageUnit(1, {"page text"})};
  auto a = Cut(Doc(units, "one"), 100, 20);
  auto again = Cut(Doc(units, "one"), 100, 20);
  auto other = Cut(Doc(units, "two"), 100, 20);
  ASSERT_EQ(a.size(), other.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, again[i].id);
    EXPECT_NE(a[i].id, other[i].id);  // same text, another document
    EXPECT_EQ(a[i].text, other[i].text);
    ASSERT_EQ(a[i].id.size(), 26u);
    EXPECT_EQ(a[i].id.substr(0, 2), "c_");
    ids.insert(a[i].id);
  }
  EXPECT_EQ(ids.size(), a.size());
  // The identifier is the hash of the digest, the marks, the unit, the first
  // piece and the text.
  std::string input = std::string(Doc(units, "one").digest.str()) + '\0' + "1" + '\0' + "1" + '\0' +
                      "1" + '\0' + "0" + '\0' + "page text";
  EXPECT_EQ(a.back().id, "c_" + base::HexEncode(crypto::Sha256Raw(input)->substr(0, 12)));
}

TEST(ChunkDocument, ParsedMarkdown) {
  auto doc = ParseBytes("guide.md", "# Guide\nIntro text.\n## Install\nRun it.\n", DefaultLimits());
  ASSERT_TRUE(doc) << doc.error().message();
  auto chunks = Cut(*doc, kDefaultChunkTokens, kDefaultOverlapTokens);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "# Guide\nIntro text.");
  EXPECT_EQ(chunks[1].locator.String(), "lines 3–4 · Guide › Install");
}

TEST(ChunkUnits, StretchesStandForTheirTexts) {
  // Whole lines, and the pieces of a line longer than a passage, are
  // stretches of the packed lines that read as the passages' texts.
  std::vector<std::string> lines = RepeatedLines(30, 37);
  lines.insert(lines.begin() + 10, std::string(150, 'y') + " " + std::string(150, 'z'));
  const Document doc = Doc({TextUnit(lines), TextUnit(RepeatedLines(5, 20), 40, "Two")});
  const PackedUnits packed(doc.units);
  const std::vector<Chunk> whole = Cut(doc, 50, 10);
  std::vector<Stretch> stretches;
  auto cut = ChunkUnits(doc.digest.str(), packed, 50, 10, &stretches);
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_EQ(cut->size(), whole.size());
  ASSERT_EQ(stretches.size(), whole.size());
  for (size_t k = 0; k < whole.size(); ++k) {
    Chunk c = (*cut)[k];
    if (stretches[k].at != kNoStretch) {
      EXPECT_TRUE(c.text.empty()) << k;
      c.text = packed.buffer().substr(stretches[k].at, stretches[k].size);
    }
    EXPECT_TRUE(c.locator.heading.empty()) << k;
    c.locator.heading = packed.heading(static_cast<size_t>(c.unit));
    EXPECT_EQ(c, whole[k]) << k;
  }
}

}  // namespace
}  // namespace kelto::docs
