/*
 * Pins the exact text of the command output helpers: name sanitizing, indenting, digest
 * shortening, byte sizes, the yes/no prompt and JSON printing. Each test calls a helper directly
 * and compares it with literal strings, capturing standard output where the helper prints.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/json.h"
#include "cmd/output.h"

namespace kelto::cmd {
namespace {

TEST(Output, Sanitize) {
  // Characters other than lowercase letters, digits and hyphens are dropped, not mapped, so "My
  // Agent_2" loses the M, the space, the A and the underscore.
  EXPECT_EQ(Sanitize("My Agent_2"), "ygent2");
  EXPECT_EQ(Sanitize("agent-01"), "agent-01");
  EXPECT_EQ(Sanitize("\xc3\x84\xc3\x96"), "");
}

TEST(Output, Indent) {
  // Empty input still gives one indented line, and trailing blank lines are dropped while an inner
  // blank line keeps its two spaces.
  EXPECT_EQ(Indent(""), "  \n");
  EXPECT_EQ(Indent("a\n\nb\n\n"), "  a\n  \n  b\n");
  EXPECT_EQ(Indent("one"), "  one\n");
}

TEST(Output, ShortDigest) {
  std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The "sha256:" prefix is stripped and 12 hex characters are kept, and input without the prefix
  // comes back unchanged.
  EXPECT_EQ(ShortDigest("sha256:" + hex), "0123456789ab");
  EXPECT_EQ(ShortDigest("abc"), "abc");
  EXPECT_EQ(ShortDigest("sha256:"), "");
}

TEST(Output, HumanSize) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
      {-5, "-5 B"},        {1280, "1.2 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {5368709120, "5.0 GB"},
      {INT64_MAX, "8.0 EB"},
  };
  // Units step by 1024 with one decimal: 1280 is 1.25 KB and shows as 1.2, and 1048575 stays in KB
  // as 1024.0 rather than moving up to MB.
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

TEST(Output, Confirm) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {
      {"Y\n", true},   {" yes \n", true}, {"YES\n", true},       {"y", true},
      {"\n", false},   {"ye\n", false},   {"yes please\n", false}, {"n\n", false},
      {"", false},
  };
  // Only y or yes in any case, with blanks around it, counts as Yes, and a missing newline is
  // accepted. Empty input counts as No, and the " [y/N] " prompt is written in every case.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = Confirm(in, out, "Remove it?");
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.want) << c.input;
    EXPECT_EQ(out.str(), "Remove it? [y/N] ");
  }
}

TEST(Output, PrintJSON) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(PrintJSON(base::Json("<b>")));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.back(), '\n');
  // The output is a quoted string plus a newline, so taking size-3 characters from offset 1 drops
  // both quotes and the newline. The 13 is two six-character escapes around the b.
  std::string inner = out.substr(1, out.size() - 3);
  EXPECT_EQ(inner, "\\u003cb\\u003e");
  EXPECT_EQ(inner.size(), 13u);
  ::testing::internal::CaptureStdout();
  base::Json rec;
  rec["a"] = 1;
  rec["b"] = base::Json::array({1, 2});
  ASSERT_TRUE(PrintJSON(rec));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(Output, PrintJSONRefusesValuesWithoutAJSONForm) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    base::Json rec;
    rec["tokens_per_second"] = c.value;
    ::testing::internal::CaptureStdout();
    auto st = PrintJSON(rec);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::cmd
