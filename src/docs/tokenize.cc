#include "docs/tokenize.h"

#include <algorithm>
#include <bitset>
#include <memory>

namespace kelto::docs {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kWordRanges[] = {
#include "docs/word_runes.inc"
};

// The word runes of the Basic Multilingual Plane as a bitmap, so most
// non-ASCII text needs no search.
const std::bitset<0x10000>& BmpWordRunes() {
  static const auto* bits = [] {
    auto* b = new std::bitset<0x10000>();
    for (const auto& r : kWordRanges) {
      for (char32_t c = r.first; c <= r.last && c < 0x10000; ++c) b->set(c);
    }
    return b;
  }();
  return *bits;
}

// Sorted, for a binary search.
constexpr std::string_view kStopWords[] = {
    "a",     "about", "an",   "and",  "are",    "as",     "at",   "be",   "by",    "can",   "could",
    "did",   "do",    "does", "for",  "from",   "how",    "i",    "in",   "is",    "it",    "its",
    "me",    "my",    "of",   "or",   "please", "should", "tell", "that", "the",   "their", "them",
    "there", "these", "this", "to",   "was",    "we",     "what", "when", "where", "which", "who",
    "whom",  "why",   "will", "with", "would",  "you",    "your",
};
static_assert(std::size(kStopWords) == 51);
static_assert(std::is_sorted(std::begin(kStopWords), std::end(kStopWords)));

// The accent folds of U+00E0 to U+00FF; 0 where the rune stays.
constexpr char32_t kLatin1Folds[32] = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c',  // à á â ã ä å æ ç
    'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // è é ê ë ì í î ï
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,    // ð ñ ò ó ô õ ö ÷
    'o', 'u', 'u', 'u', 'u', 'y', 0,   'y',  // ø ù ú û ü ý þ ÿ
};

}  // namespace

bool IsWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  }
  if (r < 0x10000) return BmpWordRunes().test(r);
  auto it = std::upper_bound(std::begin(kWordRanges), std::end(kWordRanges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kWordRanges) && r <= std::prev(it)->last;
}

char32_t FoldRune(char32_t r) {
  r = base::LowerRune(r);
  if (r >= 0xE0 && r <= 0xFF && kLatin1Folds[r - 0xE0] != 0) return kLatin1Folds[r - 0xE0];
  return r;
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  Tokenizer t;
  t.Run(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

std::string_view CrudeStem(std::string_view token) {
  for (std::string_view suffix : {"ing", "ed", "es", "s", "e"}) {
    if (token.size() > suffix.size() + 2 && token.ends_with(suffix)) {
      return token.substr(0, token.size() - suffix.size());
    }
  }
  return token;
}

bool HasDigit(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsStopWord(std::string_view token) {
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), token);
}

}  // namespace kelto::docs
