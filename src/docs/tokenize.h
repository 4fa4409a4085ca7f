#pragma once

// Words of documents and questions: the tokenizer shared by the passage
// index and the checks of answers, the stemmer, and the stop words that
// questions drop.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace kelto::docs {

// The tokens of `text` in text order. Words are runs of letters (any
// Unicode letter) and decimal digits, lower-cased and with common Latin
// accents folded away (é to e, ñ to n, ø to o; æ, ð, þ and ß stay). A
// word of more than 64 characters is no token. Words joined by one of
// "-", "_", ".", "/", ":" also give their compound, the words without the
// connectors, when it has at most 64 characters: "Wi-Fi 6E setup" gives wi,
// fi, wifi, 6e, setup; "x200.pdf" gives x200, pdf, x200pdf.
std::vector<std::string> Tokenize(std::string_view text);

// The token without the first of the suffixes "ing", "ed", "es", "s", "e"
// that it ends with and whose removal leaves more than 2 bytes: settings
// becomes setting, running runn, uses use; bed and the stay as they are.
std::string_view CrudeStem(std::string_view token);

// Whether `token` holds an ASCII digit (such tokens are never stemmed).
bool HasDigit(std::string_view token);

// Whether `token` is one of the 51 words ("the", "what", "please", ...)
// that questions drop when they hold other words.
bool IsStopWord(std::string_view token);

// Whether `r` (beyond ASCII) is a letter or a decimal digit.
bool IsWordRune(char32_t r);

// `r` lower-cased, then without its accent when it is one of à-å, ç, è-ë,
// ì-ï, ñ, ò-ö, ø, ù-ü, ý, ÿ.
char32_t FoldRune(char32_t r);

namespace tokenize_internal {

// The classes of bytes: 0 other, 1 ASCII letter or digit, 2 connector, 3 a
// byte of a multi-byte character.
constexpr std::array<unsigned char, 256> Classes() {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (char c : std::string_view("-_./:")) t[static_cast<unsigned char>(c)] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}

}  // namespace tokenize_internal

// Tokenize as a stream: Run calls `emit` with each token as a view that is
// valid only during the call. Keeps its buffers from one text to the next,
// so one tokenizer serves many texts without allocating. Not thread-safe;
// use one per thread.
class Tokenizer {
 public:
  template <typename Emit>
  void Run(std::string_view text, Emit&& emit);

 private:
  enum : unsigned char { kOther, kWord, kConnector, kWide };
  static constexpr std::array<unsigned char, 256> kClasses = tokenize_internal::Classes();
  static constexpr size_t kMaxRunes = 64;

  // Whether a word character starts at text[i].
  static bool WordAt(std::string_view text, size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kClasses[c] != kWide) return kClasses[c] == kWord;
    char32_t r;
    return base::DecodeRune(text, i, &r) != 0 && IsWordRune(r);
  }

  // Ends the current word; `joined` when a connector follows it. A word
  // becomes part of the compound only when it is joined to another, so
  // lone words are never copied.
  template <typename Emit>
  void EndWord(Emit& emit, bool joined) {
    if (word_.empty()) return;
    if (word_runes_ <= kMaxRunes) emit(std::string_view(word_));
    if (joined || parts_ > 0) {
      compound_ += word_;
      compound_runes_ += word_runes_;
      ++parts_;
    }
    word_.clear();
    word_runes_ = 0;
  }

  // Appends ASCII letters and digits, lower-cased, to the current word.
  void AppendLower(std::string_view run) {
    size_t at = word_.size();
    word_.append(run);
    for (size_t k = at; k < word_.size(); ++k) {
      if (word_[k] >= 'A' && word_[k] <= 'Z') word_[k] = static_cast<char>(word_[k] + ('a' - 'A'));
    }
  }

  template <typename Emit>
  void EndCompound(Emit& emit) {
    EndWord(emit, false);
    if (parts_ == 0) return;
    if (parts_ >= 2 && compound_runes_ <= kMaxRunes) emit(std::string_view(compound_));
    compound_.clear();
    compound_runes_ = 0;
    parts_ = 0;
  }

  std::string word_;
  size_t word_runes_ = 0;
  std::string compound_;
  size_t compound_runes_ = 0;
  size_t parts_ = 0;
};

template <typename Emit>
void Tokenizer::Run(std::string_view text, Emit&& emit) {
  word_.clear();
  compound_.clear();
  word_runes_ = compound_runes_ = parts_ = 0;
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (kClasses[c]) {
      case kWord: {
        // A run of ASCII letters and digits is taken whole.
        size_t j = i + 1;
        bool upper = c >= 'A' && c <= 'Z';
        while (j < n && kClasses[static_cast<unsigned char>(text[j])] == kWord) {
          upper = upper || (text[j] >= 'A' && text[j] <= 'Z');
          ++j;
        }
        std::string_view run = text.substr(i, j - i);
        i = j;
        if (word_.empty() && parts_ == 0 &&
            (j == n || kClasses[static_cast<unsigned char>(text[j])] == kOther)) {
          // A lone ASCII word, the common case: passed on in place when it
          // has no capitals, with nothing copied.
          if (run.size() > kMaxRunes) continue;
          if (!upper) {
            emit(run);
            continue;
          }
          AppendLower(run);
          emit(std::string_view(word_));
          word_.clear();
          word_runes_ = 0;
          continue;
        }
        AppendLower(run);
        word_runes_ += run.size();
        continue;
      }
      case kConnector:
        // Joins two words only between word characters.
        if (!word_.empty() && i + 1 < n && WordAt(text, i + 1)) {
          EndWord(emit, true);
        } else {
          EndCompound(emit);
        }
        ++i;
        continue;
      case kWide: {
        char32_t r;
        size_t len = base::DecodeRune(text, i, &r);
        if (len != 0 && IsWordRune(r)) {
          base::AppendRune(&word_, FoldRune(r));
          ++word_runes_;
          i += len;
        } else {
          EndCompound(emit);
          i += len == 0 ? 1 : len;
        }
        continue;
      }
      default:
        EndCompound(emit);
        ++i;
    }
  }
  EndCompound(emit);
}

}  // namespace kelto::docs
