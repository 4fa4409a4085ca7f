/*
 * Implements the text functions that transform templates may call, registers them in one table,
 * and offers entry points that parse, check or render a transform with that table. Each function
 * gets its evaluated arguments with the piped value last; TextArg and CountArg check kinds and
 * name arguments 1-based in errors. Functions that build a new text compute its size and return
 * TooLarge before allocating when it would pass the byte limit they are given. Summarize and the
 * summarize function share SummaryCut.
 */
#include "workflow/transform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/strings.h"
#include "workflow/operand.h"

namespace kelto::workflow {
namespace {

// U+2026, one character but three bytes in UTF-8, so a cut summary grows by three bytes.
constexpr std::string_view kEllipsis = "\u2026";

base::Result<std::string_view> TextArg(const Operand& a, size_t index) {
  if (a.kind() != Kind::kText) {
    // `index` is 0-based; the message shows it 1-based, so args[1] reads "argument 2".
    return base::Errorf("argument {} is {}, not text", index + 1, KindName(a.kind()));
  }
  return a.text();
}

// A count: a whole number; beyond the range of int64_t it is clamped.
base::Result<int64_t> CountArg(const Operand& a, size_t index) {
  if (a.kind() != Kind::kNumber) {
    return base::Errorf("argument {} is {}, not a count", index + 1, KindName(a.kind()));
  }
  const double n = a.number();
  // A fraction such as 2.5 is refused. An infinity passes this test, because floor(inf) equals
  // inf, and is then clamped below.
  if (std::isnan(n) || n != std::floor(n)) {
    return base::Errorf("argument {} is {}, not a whole number", index + 1, FormatNumber(n));
  }
  // 9e18 lies just under the int64_t maximum (about 9.22e18), so the cast below is always in
  // range.
  constexpr double kLimit = 9.0e18;
  if (n >= kLimit) return std::numeric_limits<int64_t>::max();
  if (n <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

base::Result<int64_t> NonNegativeCount(const Operand& a, size_t index) {
  KELTO_TRY_ASSIGN(int64_t n, CountArg(a, index));
  // Unlike the kind errors, this message does not say which argument it was.
  if (n < 0) return base::Errorf("negative count {}", n);
  return n;
}

// The kept part of a summary and whether the ellipsis follows it.
struct Cut {
  std::string_view kept;
  bool ellipsis = false;
};

// Counts bytes of the trimmed text. For "hello world again" and n = 12, the last blank in the
// first 12 bytes is at 11, past 12/2, so "hello world" is kept with an ellipsis. A blank at or
// before n/2 is ignored and the cut falls at exactly n bytes.
Cut SummaryCut(std::string_view text, int64_t n) {
  text = base::TrimUnicodeSpace(text);
  // A count of 0 or less, or one not below the length, keeps all of the trimmed text and adds no
  // ellipsis.
  if (n <= 0 || static_cast<uint64_t>(n) >= text.size()) return {text};
  const size_t limit = static_cast<size_t>(n);
  const size_t blank = text.substr(0, limit).find_last_of(" \n\t");
  std::string_view kept =
      text.substr(0, blank != std::string_view::npos && blank > limit / 2 ? blank : limit);
  // Trailing blanks and punctuation are dropped so the ellipsis does not follow "world," or
  // "end.".
  kept = base::TrimRight(kept, " \n\t.,;:");
  return {kept, true};
}

using Args = std::span<Operand>;

base::Result<Operand> SummarizeFn(Args args, size_t) {
  KELTO_TRY_ASSIGN(int64_t n, CountArg(args[0], 0));
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[1], 1));
  Cut cut = SummaryCut(text, n);
  if (!cut.ellipsis) return std::move(args[1]).Part(cut.kept);
  std::string out;
  out.reserve(cut.kept.size() + kEllipsis.size());
  out.append(cut.kept);
  out.append(kEllipsis);
  return Operand::Text(std::move(out));
}

base::Result<Operand> TrimFn(Args args, size_t) {
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[0], 0));
  return std::move(args[0]).Part(base::TrimUnicodeSpace(text));
}

base::Result<Operand> CaseFn(Args args, size_t max, bool upper) {
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[0], 0));
  // Refused before mapping, and checked again after it, since only then is the result's size
  // known.
  if (text.size() > max) return base::Unexpected(TooLarge(max));
  std::string out = upper ? base::UpperCase(text) : base::LowerCase(text);
  if (out.size() > max) return base::Unexpected(TooLarge(max));
  return Operand::Text(std::move(out));
}

// Keeps the first n lines without the line feed that ends the last of them: "a\nb\nc" with n = 2
// gives "a\nb". Text with fewer lines comes back whole.
base::Result<Operand> HeadFn(Args args, size_t) {
  KELTO_TRY_ASSIGN(int64_t n, NonNegativeCount(args[0], 0));
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[1], 1));
  if (n == 0) return Operand::Text("");
  // The n-th line feed ends the n-th line; without one the text is whole.
  size_t at = 0;
  for (int64_t i = 0; i < n; ++i) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::move(args[1]).Part(text);
    if (i + 1 == n) return std::move(args[1]).Part(text.substr(0, nl));
    at = nl + 1;
  }
  return std::move(args[1]).Part(text);
}

base::Result<Operand> IndentFn(Args args, size_t max) {
  KELTO_TRY_ASSIGN(int64_t n, NonNegativeCount(args[0], 0));
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[1], 1));
  // The loop sees each segment between line feeds, including a last one after a trailing feed, but
  // counts only non-empty ones, which alone get padding.
  size_t lines = 0;  // non-empty ones
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) ++lines;
    start = nl + 1;
  }
  // The result's size, refused before anything is built when too large.
  if (text.size() > max || (lines > 0 && static_cast<uint64_t>(n) > (max - text.size()) / lines)) {
    return base::Unexpected(TooLarge(max));
  }
  const size_t pad = static_cast<size_t>(n);
  std::string out;
  out.reserve(text.size() + lines * pad);
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.append(pad, ' ');
    out.append(text.substr(start, nl - start));
    if (nl < text.size()) out += '\n';
    start = nl + 1;
  }
  return Operand::Text(std::move(out));
}

base::Result<Operand> ReplaceFn(Args args, size_t max) {
  KELTO_TRY_ASSIGN(std::string_view from, TextArg(args[0], 0));
  KELTO_TRY_ASSIGN(std::string_view to, TextArg(args[1], 1));
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[2], 2));
  // `to` goes before every character and at the end for an empty `from`
  // (a byte that is not UTF-8 counts as a character), else in place of
  // every occurrence. The result's size is known, and refused when too
  // large, before anything is built.
  size_t count = 0;
  if (from.empty()) {
    // An empty `from` inserts at each character boundary plus the end: "ab" with "-" gives
    // "-a-b-", count 3.
    count = base::RuneCount(text) + 1;
  } else {
    // Matches are non-overlapping and found left to right, so "aa" occurs once in "aaa".
    for (size_t p = text.find(from); p != std::string_view::npos;
         p = text.find(from, p + from.size()))
      ++count;
  }
  // Only reachable with a non-empty `from`; the text is returned unchanged.
  if (count == 0) return std::move(args[2]).Part(text);
  const size_t kept = text.size() - count * from.size();
  if (kept > max || (!to.empty() && count > (max - kept) / to.size())) {
    return base::Unexpected(TooLarge(max));
  }
  std::string out;
  out.reserve(kept + count * to.size());
  if (from.empty()) {
    for (size_t i = 0; i < text.size();) {
      out.append(to);
      char32_t r;
      size_t n = base::DecodeRune(text, i, &r);
      // A byte that does not decode is copied alone, so the loop always advances.
      if (n == 0) n = 1;
      out.append(text.substr(i, n));
      i += n;
    }
    out.append(to);
    return Operand::Text(std::move(out));
  }
  size_t prev = 0;
  for (size_t p = text.find(from); p != std::string_view::npos;
       p = text.find(from, p + from.size())) {
    out.append(text.substr(prev, p - prev));
    out.append(to);
    prev = p + from.size();
  }
  out.append(text.substr(prev));
  return Operand::Text(std::move(out));
}

base::Result<Operand> DefaultFn(Args args, size_t) {
  // The fallback must be text even when it is not used.
  KELTO_TRY(TextArg(args[0], 0));
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[1], 1));
  // `.x | default "none"` yields .x unless it is empty or only white space.
  if (!base::TrimUnicodeSpace(text).empty()) return std::move(args[1]);
  return std::move(args[0]);
}

base::Result<Operand> QuoteFn(Args args, size_t max) {
  KELTO_TRY_ASSIGN(std::string_view text, TextArg(args[0], 0));
  const size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  // The result is the text, one backslash per quote, and two enclosing quotes; backslashes already
  // present are not doubled.
  if (text.size() > max || quotes + 2 > max - text.size()) return base::Unexpected(TooLarge(max));
  std::string out;
  out.reserve(text.size() + quotes + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return Operand::Text(std::move(out));
}

const TemplateFunctions& Functions() {
  // Built once on first use and never destroyed before exit, so it outlives every template that
  // holds a pointer to it. Each arity is exact.
  static const TemplateFunctions kFunctions = {
      {"summarize", {2, SummarizeFn}},
      {"trim", {1, TrimFn}},
      {"lower", {1, [](Args a, size_t max) { return CaseFn(a, max, false); }}},
      {"upper", {1, [](Args a, size_t max) { return CaseFn(a, max, true); }}},
      {"head", {2, HeadFn}},
      {"indent", {2, IndentFn}},
      {"replace", {3, ReplaceFn}},
      {"default", {2, DefaultFn}},
      {"quote", {1, QuoteFn}},
  };
  return kFunctions;
}

}  // namespace

// The same cut as the summarize function, for callers outside templates; always returns a fresh
// string.
std::string Summarize(std::string_view text, int64_t n) {
  Cut cut = SummaryCut(text, n);
  std::string out(cut.kept);
  if (cut.ellipsis) out.append(kEllipsis);
  return out;
}

base::Result<Template> CompileTransform(std::string_view text) {
  // "transform" is the name that prefixes execution errors, as in "transform:3:7: ...".
  return Template::Parse("transform", text, &Functions());
}

base::Status CheckTransform(std::string_view text) {
  KELTO_TRY(CompileTransform(text));
  return base::Ok();
}

// The text is parsed again on every call. Parse errors come back as they are; only render errors
// get the "render transform" prefix.
base::Result<std::string> Transform(std::string_view text, const Env& values) {
  KELTO_TRY_ASSIGN(Template t, CompileTransform(text));
  auto out = t.Execute(values, kMaxTransformOutput);
  if (!out) return base::Wrap(out.error(), "render transform");
  // All trailing line feeds are removed; a carriage return before them stays.
  std::string s = std::move(*out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kelto::workflow
