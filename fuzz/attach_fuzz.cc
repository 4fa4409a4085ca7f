// fuzz-deps: kelto_attach kelto_base
// Formats arbitrary bytes as an attached input under a budget taken from the
// first two bytes, composes the prompt and checks the same bytes as an
// answer's citations. Nothing may crash; the block must stay closed (content
// never adds a tag), its text must be UTF-8, and redaction must be
// idempotent (but for one interplay of two rules, below).

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attach/attach.h"
#include "base/strings.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

int CountTags(std::string_view text) {
  static const RE2 tag(R"((?i)</?input\b)");
  int n = 0;
  re2::StringPiece in(text.data(), text.size());
  while (RE2::FindAndConsume(&in, tag)) ++n;
  return n;
}

// Whether a redacted named assignment ("password: [REDACTED]") runs on into
// more value characters. The assignment rule stops a value at a quote or
// white space, but a later rule (the password of a URL) may replace the text
// that stopped it, joining the marker to what follows.
bool JoinedAssignment(std::string_view text) {
  static const RE2 joined(R"((?i)[a-z0-9_.-]*(?:)" + std::string(kelto::attach::kSecretKeyNames) +
                          R"()["']?\s*[:=]\s*["']?\[REDACTED\][^\s"',;&])");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int64_t budget = static_cast<int64_t>(data[0] | (data[1] << 8)) % 4096 - 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  auto once = kelto::attach::Redact(input);
  auto twice = kelto::attach::Redact(once.text);
  if (JoinedAssignment(once.text)) {
    // A second pass takes the joined text as part of the value: it may only
    // shorten the text.
    Require(twice.text.size() <= once.text.size());
  } else {
    Require(twice.count == 0 && twice.text == once.text);
  }

  auto r = kelto::attach::Format("fuzz.txt", input, budget);
  if (!r) return 0;
  Require(r->first_line >= 1 && r->first_line <= r->last_line);
  Require(r->last_line == r->total_lines);
  Require(kelto::base::ValidUTF8(r->text));
  Require(!r->text.empty());

  std::string prompt = kelto::attach::Compose(input, *r);
  Require(CountTags(kelto::attach::Compose("", *r)) == 2);
  Require(prompt.size() >= r->text.size());

  auto check = r->CheckCitations(input);
  Require(check.checked >= static_cast<int64_t>(check.failed.size()));
  for (const auto& c : check.failed) {
    Require(c.actual.size() <= 3);
    Require(!c.String().empty());
  }
  return 0;
}
