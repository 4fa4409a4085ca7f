#include "base/terminal.h"

#include "base/strings.h"

namespace kelto::base {
namespace {

constexpr char kEsc = '\x1b';
// The longest colour sequence passed on; a longer one is shown escaped.
constexpr size_t kMaxSgr = 64;

bool SgrParameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; }

// Whether the bytes from `i` to the end of `s` begin a UTF-8 character
// that the next bytes could finish.
bool UnfinishedRune(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                               : 0;
  if (need == 0 || s.size() - i >= need) return false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Whether nothing in `s` needs a closer look: printable ASCII, line feeds
// and tabs only.
bool PlainASCII(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string TerminalText::Filter(std::string_view piece) {
  if (held_.empty() && PlainASCII(piece)) return std::string(piece);
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  const std::string_view in = text;
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\t' || (u >= 0x20 && u < 0x7F)) {
      out.push_back(c);
      ++i;
    } else if (c == '\r') {
      if (i + 1 == in.size()) {
        held_ = "\r";
        break;
      }
      if (in[i + 1] == '\n') {
        out += "\r\n";
        i += 2;
      } else {
        out += "\\r";
        ++i;
      }
    } else if (c == kEsc) {
      size_t j = i + 1;
      if (j < in.size() && in[j] == '[') {
        ++j;
        while (j < in.size() && j - i < kMaxSgr && SgrParameter(in[j])) ++j;
      }
      if (j == in.size() && j - i < kMaxSgr) {
        // It may yet become a colour.
        held_ = std::string(in.substr(i));
        break;
      }
      if (j > i + 1 && j < in.size() && in[j] == 'm') {
        out.append(in.substr(i, j + 1 - i));
        i = j + 1;
      } else {
        out += "\\x1b";
        ++i;
      }
    } else if (u < 0x80) {
      out += EscapeUnprintable(in.substr(i, 1));
      ++i;
    } else {
      char32_t rune = 0;
      size_t n = DecodeRune(in, i, &rune);
      if (n == 0) {
        if (UnfinishedRune(in, i)) {
          held_ = std::string(in.substr(i));
          break;
        }
        n = 1;
      }
      // A C1 control, or a byte that is not UTF-8, which a terminal not
      // reading UTF-8 may take for one.
      if (n == 1 || rune <= 0x9F) {
        out += EscapeUnprintable(in.substr(i, n));
      } else {
        out.append(in.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

std::string TerminalText::Finish() {
  std::string rest = EscapeUnprintable(held_);
  held_.clear();
  return rest;
}

std::string TerminalSafe(std::string_view text) {
  TerminalText t;
  std::string out = t.Filter(text);
  out += t.Finish();
  return out;
}

Status TerminalSink::Write(std::string_view data) {
  std::string shown = text_.Filter(data);
  if (shown.empty()) return {};
  return out_.Write(shown);
}

Status TerminalSink::Finish() {
  std::string rest = text_.Finish();
  if (rest.empty()) return {};
  return out_.Write(rest);
}

Status TerminalSink::Close() {
  KELTO_TRY(Finish());
  return out_.Close();
}

}  // namespace kelto::base
