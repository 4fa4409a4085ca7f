#pragma once

// Output helpers shared by every command file.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json_fwd.h"
#include "base/strings.h"

namespace kelto::cmd {

// One formatted line to standard error, by base::TerminalText's rule when
// that is a terminal; write errors are ignored. Safe from several threads:
// each call is one write.
void LogLine(std::string_view line);
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Keeps only "-", "0"-"9" and "a"-"z", dropping everything else.
std::string Sanitize(std::string_view s);
// Two spaces before every line; one trailing "\n".
std::string Indent(std::string_view s);
// Rows of cells as aligned columns: every cell but a row's last padded with
// blanks to its column's widest cell (in characters) plus two; each row
// ends with "\n".
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);
// A digest without "sha256:", cut to 12 characters.
std::string ShortDigest(std::string_view digest);
// "%d B" below 1024, else "%.1f KB" ... "%.1f EB".
inline std::string HumanSize(int64_t bytes) { return base::HumanSize(bytes); }
// Writes "<question> [y/N] " to `out`, reads one line from `in`: yes for "y"
// or "yes" (trimmed, any case). End of input is no without an error.
base::Result<bool> Confirm(std::istream& in, std::ostream& out, std::string_view question);
// One JSON document on `out` (standard output without one): two-space
// indent, "\n" at the end, "<", ">" and "&" escaped. Fails for values
// without a JSON form (NaN, infinities) before writing anything, and with
// the write's own error.
base::Status PrintJSON(base::Sink& out, const base::Json& value);
base::Status PrintJSON(const base::Json& value);

}  // namespace kelto::cmd
