#include "attach/attach.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "attach/text.h"
#include "base/strings.h"

namespace kelto::attach {
namespace {

constexpr size_t kSniffWindow = 8192;
constexpr int64_t kCutReserve = 32;     // room for the number and marker of a cut last line
constexpr size_t kMinQuote = 8;         // shorter normalised quotes are not checked
constexpr size_t kMaxAlternatives = 3;  // shown lines listed for a misplaced quote
constexpr size_t kQuoteShown = 60;      // longer quotes are cut in messages
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
constexpr std::string_view kMarker = "[REDACTED]";

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// One redaction rule: a pattern and the rewrite of a match (\1, \2 for its
// groups).
struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Credential-like values, in the order they are applied. Vendor prefixes
// follow the published token formats.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    const std::pair<std::string, const char*> table[] = {
        // 1. A PEM private-key block (RFC 7468 labels), through the next end
        // line or the end of the text.
        {R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))",
         "[REDACTED PRIVATE KEY]"},
        // 2. An HTTP authorisation credential.
        {R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})", R"(\1 [REDACTED])"},
        // 3. A named secret assignment: key name, separator, value.
        {R"((?i)\b([a-z0-9_.-]*(?:)" + std::string(kSecretKeyNames) +
             R"())(["']?\s*[:=]\s*["']?)[^\s"',;&]+)",
         R"(\1\2[REDACTED])"},
        // 4. The password in a URL's user information.
        {R"(([a-zA-Z][a-zA-Z0-9+.-]*://[^\s:/@]+:)[^\s@/]+@)", R"(\1[REDACTED]@)"},
        // 5. An AWS access key ID, long-term or temporary.
        {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
        // 6. A GitHub token: classic, or fine-grained personal access token.
        {R"(\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})\b)", "[REDACTED]"},
        // 7. A Slack token.
        {R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", "[REDACTED]"},
        // 8. A secret API key of the "sk-" form.
        {R"(\bsk-[A-Za-z0-9_-]{20,})", "[REDACTED]"},
        // 9. A JSON Web Token in compact form: its header starts with {".
        {R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "[REDACTED]"},
    };
    std::vector<Rule> out;
    for (const auto& [pattern, rewrite] : table) {
      out.push_back({std::make_unique<RE2>(pattern, Quiet()), rewrite});
    }
    return out;
  }();
  return rules;
}

// A "<input" or "</input" tag in any letter case.
const RE2& DelimiterPattern() {
  static const RE2 re(R"((?i)</?input\b)", Quiet());
  return re;
}

// The start of an answer line that cites a line: optional bullet, optional
// word "line", the number, a separator; the quote is the rest of the line.
const RE2& CitationPattern() {
  static const RE2 re(
      "(?i)[ \\t]*(?:[-*\xE2\x80\xA2][ \\t]*)?(?:line[ \\t]*)?([0-9]{1,7})[ \\t]*"
      "(?::|-|\xE2\x80\x93)[ \\t]*",
      Quiet());
  return re;
}

bool LooksBinary(std::string_view data) {
  std::string_view window = data.substr(0, std::min(data.size(), kSniffWindow));
  size_t control = 0;
  for (unsigned char c : window) {
    if (c == 0) return true;
    if (c < 32 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 27) ++control;
  }
  return !window.empty() && control * 10 > window.size();
}

// CR LF and lone CR both become LF.
std::string FoldCarriageReturns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
    } else if (i + 1 >= s.size() || s[i + 1] != '\n') {
      out.push_back('\n');
    }
  }
  return out;
}

// Defuses tags that could close the block early: "<" gets a zero-width space
// after it.
std::string EscapeDelimiter(std::string_view line) {
  if (base::ToLower(line).find("input") == std::string::npos) return std::string(line);
  std::string out;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < line.size() &&
         DelimiterPattern().Match(line, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = m.data() - line.data();
    out.append(line, pos, start - pos);
    out += '<';
    out += kZeroWidthSpace;
    out.append(m.data() + 1, m.size() - 1);
    pos = start + m.size();
  }
  out.append(line, pos);
  return out;
}

}  // namespace

std::string Citation::String() const {
  if (unseen) return fmt::format("line {} was not in the part of the input the model saw", line);
  if (!actual.empty()) {
    std::vector<std::string> numbers;
    for (int64_t n : actual) numbers.push_back(std::to_string(n));
    return fmt::format("line {}: the quoted text is on line {}", line, base::Join(numbers, ", "));
  }
  std::string shown = quote.size() > kQuoteShown ? quote.substr(0, kQuoteShown - 3) + "..." : quote;
  return fmt::format("line {}: the quoted text {} does not appear in the input", line,
                     base::Quote(shown));
}

base::Result<std::string> Read(base::Source& in) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  const size_t limit = static_cast<size_t>(kInputCap) + 1;
  while (out.size() < limit) {
    KELTO_TRY_ASSIGN(size_t n, in.Read(buf.data(), std::min(buf.size(), limit - out.size())));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  if (out.size() > static_cast<size_t>(kInputCap)) {
    return base::Errorf(base::Code::kInvalid,
                        "input is larger than {} MiB; pass a shorter excerpt, for example the "
                        "output of tail -n 2000",
                        kInputCap >> 20);
  }
  return out;
}

Redacted Redact(std::string_view text) {
  Redacted r{std::string(text), 0};
  for (const Rule& rule : Rules()) {
    const std::string& in = r.text;
    std::string out;
    re2::StringPiece m;
    size_t pos = 0;
    bool any = false;
    while (pos < in.size() && rule.re->Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
      if (!any) out.reserve(in.size());
      any = true;
      size_t start = m.data() - in.data();
      out.append(in, pos, start - pos);
      // The rule's rewrite applied to the matched text alone.
      std::string replaced(m.data(), m.size());
      RE2::GlobalReplace(&replaced, *rule.re, rule.rewrite);
      std::string_view matched(m.data(), m.size());
      if (replaced != matched && !matched.ends_with(kMarker)) ++r.count;
      out += replaced;
      pos = start + m.size();
      if (m.empty()) {  // never with these rules; keeps the walk moving
        out.push_back(in[pos]);
        ++pos;
      }
    }
    if (!any) continue;
    out.append(in, pos);
    r.text = std::move(out);
  }
  return r;
}

base::Result<Result> Format(std::string name, std::string_view data, int64_t budget) {
  if (budget <= 0) budget = kDefaultBudget;
  if (LooksBinary(data)) {
    return base::Fail("input looks like a binary file, not text", base::Code::kInvalid);
  }
  Result res;
  res.name = std::move(name);
  std::string text;
  if (!base::ValidUTF8(data)) {
    res.invalid_utf8 = true;
    text = FoldCarriageReturns(base::ToValidUTF8(data));
  } else {
    text = FoldCarriageReturns(data);
  }
  Redacted redacted = Redact(text);
  res.redactions = redacted.count;
  text = std::move(redacted.text);

  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  text.resize(end);
  if (TrimSpace(text).empty()) {
    return base::Fail("input is empty; there is nothing to send", base::Code::kInvalid);
  }

  res.line_starts_.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') res.line_starts_.push_back(i + 1);
  }
  res.body_ = std::make_shared<const std::string>(std::move(text));
  const int64_t total = static_cast<int64_t>(res.line_starts_.size());
  res.total_lines = total;
  res.last_line = total;

  // Number lines from the end until the next one would pass the budget.
  std::vector<std::string> entries;
  int64_t cost = 0;
  int64_t first = total + 1;
  for (int64_t n = total; n >= 1; --n) {
    std::string entry = fmt::format("{}: {}", n, EscapeDelimiter(res.Line(n)));
    if (cost + static_cast<int64_t>(entry.size()) + 1 > budget) break;
    cost += static_cast<int64_t>(entry.size()) + 1;
    entries.push_back(std::move(entry));
    first = n;
  }
  if (entries.empty()) {
    // Not even the last line fits: keep its end, cut at a character boundary.
    std::string_view last = res.Line(total);
    size_t keep = static_cast<size_t>(std::max<int64_t>(budget - kCutReserve, 1));
    if (last.size() > keep) {
      last = last.substr(last.size() - keep);
      while (!last.empty() && !base::ValidUTF8(last)) last.remove_prefix(1);
    }
    entries.push_back(fmt::format("{}: \xE2\x80\xA6{}", total, EscapeDelimiter(last)));
    first = total;
    res.truncated = true;
  }
  std::reverse(entries.begin(), entries.end());
  res.text = base::Join(entries, "\n");
  res.first_line = first;
  if (first > 1) res.truncated = true;
  return res;
}

std::string_view Result::Line(int64_t number) const {
  size_t i = static_cast<size_t>(number - 1);
  size_t start = line_starts_[i];
  size_t end = i + 1 < line_starts_.size() ? line_starts_[i + 1] - 1 : body_->size();
  return std::string_view(*body_).substr(start, end - start);
}

std::vector<std::string> Result::Notes() const {
  std::vector<std::string> notes;
  if (truncated) {
    notes.push_back(fmt::format("only lines {}-{} of {} fit; earlier lines were left out",
                                first_line, last_line, total_lines));
  }
  if (invalid_utf8) {
    notes.push_back(
        fmt::format("bytes that were not valid UTF-8 were replaced with {}", kReplacement));
  }
  if (redactions > 0) {
    notes.push_back(
        fmt::format("{} credential-like value(s) were replaced with [REDACTED]", redactions));
  }
  return notes;
}

std::string Compose(std::string_view prompt, const Result& input) {
  std::string out = fmt::format("<input name={} total_lines=\"{}\">\n", base::Quote(input.name),
                                input.total_lines);
  for (const auto& note : input.Notes()) out += fmt::format("[note: {}]\n", note);
  if (!input.text.empty()) {
    out += input.text;
    out += '\n';
  }
  out += "</input>";
  std::string_view question = TrimSpace(prompt);
  if (!question.empty()) {
    out += "\n\n";
    out += question;
  }
  return out;
}

CitationCheck Result::CheckCitations(std::string_view answer) const {
  CitationCheck check;
  if (!body_ || line_starts_.empty()) return check;
  // Normalised shown lines, made when a misplaced quote is looked for.
  std::vector<std::string> shown;
  auto shown_lines = [&]() -> const std::vector<std::string>& {
    if (shown.empty()) {
      for (int64_t n = first_line; n <= last_line; ++n) shown.push_back(Normalize(Line(n)));
    }
    return shown;
  };
  for (std::string_view line : base::Split(answer, "\n")) {
    re2::StringPiece rest(line.data(), line.size());
    std::string digits;
    if (!RE2::Consume(&rest, CitationPattern(), &digits) || rest.empty()) continue;
    int64_t number = base::ParseInt(digits).value_or(0);
    if (number == 0) continue;
    std::string quote(rest.data(), rest.size());
    std::string wanted = Normalize(quote);
    if (wanted.size() < kMinQuote) continue;
    ++check.checked;
    if (number < first_line || number > last_line) {
      check.failed.push_back({.line = number, .quote = std::move(quote), .unseen = true});
      continue;
    }
    if (Normalize(Line(number)).find(wanted) != std::string::npos) continue;
    Citation c{.line = number, .quote = std::move(quote)};
    const auto& lines = shown_lines();
    for (size_t i = 0; i < lines.size() && c.actual.size() < kMaxAlternatives; ++i) {
      if (lines[i].find(wanted) != std::string::npos) c.actual.push_back(first_line + i);
    }
    check.failed.push_back(std::move(c));
  }
  return check;
}

}  // namespace kelto::attach
