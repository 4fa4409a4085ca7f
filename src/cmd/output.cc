/*
 * Formatting and output helpers for the command files: log lines on standard error, text shaping
 * (character filtering, indenting, column alignment), a yes/no question and JSON printing.
 * PrintJSON walks the whole value for non-finite floats before it renders anything, so a rejected
 * document writes nothing; its form without a sink writes to file descriptor 1.
 */
#include "cmd/output.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/digest.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "platform/limits.h"

namespace kelto::cmd {

void LogLine(std::string_view line) {
  // A line may carry text kelto did not write (a case's name, a model's
  // words): on a terminal, by the rule for such text.
  static const bool terminal = platform::IsTerminal(2);
  std::string text = terminal ? base::TerminalSafe(line) : std::string(line);
  text.push_back('\n');
  // Anything buffered in std::cerr goes out before this line is written straight to descriptor 2,
  // keeping the order.
  std::cerr.flush();
  // A line that cannot be written has nowhere else to go.
  (void)base::FdSink(2, "standard error").Write(text);
}

std::string Sanitize(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
  return out;
}

std::string Indent(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::string out;
  for (const auto& line : base::Split(s, "\n")) {
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // A row's last cell does not widen its column; widths count runes, not bytes.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], base::RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      out += i + 1 < row.size() ? base::PadRight(row[i], width[i] + 2) : row[i];
    out += '\n';
  }
  return out;
}

std::string ShortDigest(std::string_view digest) { return base::Digest::ShortOf(digest); }

base::Result<bool> Confirm(std::istream& in, std::ostream& out, std::string_view question) {
  out << question << " [y/N] ";
  out.flush();
  std::string line;
  std::getline(in, line);
  // Only a bad stream fails; end of input leaves the line empty, which is no.
  if (in.bad()) return base::Fail("read answer: input error");
  std::string answer = base::ToLower(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

namespace {

// NaN and the infinities have no JSON form.
const base::Json* NonFinite(const base::Json& v) {
  // Floats are tested here; arrays and objects are searched depth-first, so the first non-finite
  // value found is reported.
  if (v.is_number_float()) return std::isfinite(v.get<double>()) ? nullptr : &v;
  if (v.is_structured())
    for (const auto& child : v)
      if (const base::Json* bad = NonFinite(child)) return bad;
  return nullptr;
}

}  // namespace

base::Status PrintJSON(base::Sink& out, const base::Json& value) {
  if (const base::Json* bad = NonFinite(value)) {
    // NonFinite returns only floats, so get<double> holds.
    double d = bad->get<double>();
    const char* name = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return base::Fail(std::string("json: unsupported value: ") + name);
  }
  std::string text = base::ToJSON(value, 2);
  text.push_back('\n');
  return out.Write(text);
}

base::Status PrintJSON(const base::Json& value) {
  base::FdSink out(1, "standard output");
  return PrintJSON(out, value);
}

}  // namespace kelto::cmd
