/*
 * Tests the base helpers with tables of inputs and expected outputs. It covers string quoting and
 * escaping, formatting, parsing and rounding of durations, RFC 3339 times, JSON output and integer
 * reads, and lexical path operations. It also covers string utilities from splitting and base64 to
 * URL escaping and Unicode case, and file writes, reads and directory moves. Each table row is
 * checked on its own, and any failure names its input. The file tests work inside a TempDir, whose
 * directory is deleted when the object leaves scope; the first file test checks this.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/round.h"
#include "base/strings.h"
#include "base/time.h"

namespace kelto::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x00\x07\x1b", 3), R"("\x00\a\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo \xe2\x98\x83", "\"h\xc3\xa9llo \xe2\x98\x83\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xd8\x80\xdb\x9d", R"("\u0600\u06dd")"},
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// EscapeUnprintable uses Quote's escapes but adds no surrounding quotes and leaves quote and
// backslash alone. Printable is true exactly for the rows whose text comes back unchanged, so any
// control byte, C1 control, layout control or invalid byte makes it false.
TEST(EscapeUnprintable, TerminalSequencesAreShownNotObeyed) {
  struct Case {
    std::string in, want;
    bool printable;
  } cases[] = {
      {"", "", true},
      {"acme \"org\" \\ h\xc3\xa9", "acme \"org\" \\ h\xc3\xa9", true},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\a)", false},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)", false},  // the one-character CSI of C1
      {"a\nb\tc", R"(a\nb\tc)", false},
      {"\xe2\x80\xae"
       "evil",
       R"(\u202eevil)", false},  // a right-to-left override
      {"bad\xff", R"(bad\xff)", false},
  };
  for (const auto& c : cases) {
    // The failure message shows the input through Quote, so terminal sequences in it are not
    // written raw to the test output.
    EXPECT_EQ(EscapeUnprintable(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(Printable(c.in), c.printable) << Quote(c.in);
  }
}

// Below one second the largest fitting unit is used with a decimal fraction, so 1100ns becomes
// 1.1µs, written as UTF-8 bytes. From one minute up every smaller unit is written down to seconds,
// even when zero: 5min is "5m0s" and 2h is "2h0m0s". Zero prints as "0s", and a negative value
// keeps a leading minus.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},   {1100ns, "1.1\xc2\xb5s"}, {350ms, "350ms"},
      {1500ms, "1.5s"}, {5min, "5m0s"}, {90s, "1m30s"},           {1h + 2min + 3s, "1h2m3s"},
      {-90s, "-1m30s"}, {2h, "2h0m0s"}, {1h + 500ms, "1h0m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Rounds to the nearest multiple of unit, with halves away from zero. 1234567us is 1234.567ms and
// becomes 1235ms, -1500us becomes -2ms, and 1499ms rounds down to 1s. A unit of zero returns the
// value unchanged.
TEST(Duration, Round) {
  struct Case {
    Duration d, unit, want;
  } cases[] = {
      {1234567us, 1ms, 1235ms}, {1234499us, 1ms, 1234ms}, {-1500us, 1ms, -2ms},
      {499us, 1ms, 0ms},        {1499ms, 1s, 1s},         {7ns, 0ns, 7ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RoundDuration(c.d, c.unit), c.want) << c.d.count() << " " << c.unit.count();
}

// A bare "0" needs no unit. Otherwise the parser accepts a leading sign, fractions with or without
// a leading digit, several units in one string, and both "us" and the micro sign.
TEST(Duration, Parse) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},       {"5m0s", 5min},   {"1h30m", 90min},
      {"1.5s", 1500ms}, {"350ms", 350ms}, {"-2m", -2min},
      {"+3s", 3s},      {"10us", 10us},   {"10\xc2\xb5s", 10us},
      {"7ns", 7ns},     {".5s", 500ms},   {"1h2m3.25s", 1h + 2min + 3250ms},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Duration, ParseRefused) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"30", R"(time: missing unit in duration "30")"},
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1.s.", R"(time: invalid duration "1.s.")"},
      {"-", R"(time: invalid duration "-")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Parsing and then formatting must give back the same text for strings already in canonical form.
TEST(Duration, RoundTrip) {
  for (const char* s : {"5m0s", "1h2m3s", "1.5s", "350ms", "0s", "2h0m0.001s"}) {
    auto d = ParseDuration(s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(FormatDuration(*d), s);
  }
}

// A default Time is the zero time and prints as year 1 in UTC. The Nano form drops trailing zeros
// of the fraction and omits it when zero, so 500000000 ns prints ".5" and 120 ns prints
// ".00000012".
TEST(Time, Format) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  Time t = Time::FromUnix(1714557600, 500000000);
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 123456789)), "1970-01-01T00:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 120)), "1970-01-01T00:00:00.00000012Z");
  // The third field is a UTC offset in seconds: the same instant shows as 12:00 at +02:00 and as
  // 04:30 at -05:30.
  Time off{1714557600, 0, 2 * 3600};
  EXPECT_EQ(FormatRFC3339(off), "2024-05-01T12:00:00+02:00");
  Time neg{1714557600, 0, -(5 * 3600 + 30 * 60)};
  EXPECT_EQ(FormatRFC3339(neg), "2024-05-01T04:30:00-05:30");
}

// Table layouts: years before 1000 keep four digits; other fields and a
// literal percent sign are strftime's.
TEST(Time, FormatTimePadsTheYear) {
  struct Case {
    const char* time;
    const char* layout;
    const char* want;
  } cases[] = {
      {"0099-01-01T00:00:00Z", "%Y-%m-%d %H:%M", "0099-01-01 00:00"},
      {"0001-02-03T04:05:06Z", "%Y%m%dT%H%M%SZ", "00010203T040506Z"},
      {"0999-12-31T23:59:00Z", "%Y-%m-%d", "0999-12-31"},
      {"2024-05-01T10:00:00Z", "%Y-%m-%d %H:%M:%S", "2024-05-01 10:00:00"},
      {"2024-05-01T10:00:00Z", "100%% in %Y", "100% in 2024"},
  };
  // Times are parsed from text so that years below 1000 can be built; the expected output pads
  // them to four digits.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.time);
    ASSERT_TRUE(t) << c.time;
    EXPECT_EQ(FormatTime(*t, c.layout), c.want) << c.time << " " << c.layout;
  }
}

// A round trip through the Nano format keeps the written offset and fraction exactly.
TEST(Time, Parse) {
  for (const char* s : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", "0001-01-01T00:00:00Z",
                        "2024-05-01T12:00:00+02:00", "1999-12-31T23:59:59.123456789Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());
  auto a = ParseRFC3339("2024-05-01T12:00:00+02:00");
  auto b = ParseRFC3339("2024-05-01T10:00:00Z");
  // Times written with different offsets compare equal when they denote the same instant.
  EXPECT_EQ(*a, *b);
  // These are rejected: text without a time or zone, trailing junk, month 13, day 30 of February,
  // February 29 in the non-leap year 2023, April 31, second 60, and offsets with hour 24 or minute
  // 60.
  for (const char* s :
       {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00Zjunk",
        "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-05-01T10:00:60Z", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+01:60"})
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  // A real leap day is a date.
  auto leap = ParseRFC3339("2024-02-29T23:59:59Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(FormatRFC3339(*leap), "2024-02-29T23:59:59Z");
}

// Sub clamps instead of overflowing. The span between year 1 and 2024 is beyond what Duration
// holds, so the result is Duration::max one way and Duration::min the other.
TEST(Time, SubStopsAtTheLimits) {
  Time zero;
  Time now = Time::FromUnix(1714557600);
  EXPECT_EQ(now.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(now), Duration::min());
  EXPECT_EQ(now.Add(90s).Sub(now), 90s);
}

TEST(Json, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xe2\x82\xac<\xe2\x80\xa8", "\"\xe2\x82\xac\\u003c\\u2028\""},
      {"&&", R"("\u0026\u0026")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(Json(c.in)), c.want) << c.in;
  Json rec;
  rec["zeta"] = 1;
  rec["alpha"] = 0.0;
  rec["half"] = 0.5;
  rec["nothing"] = nullptr;
  rec["list"] = Json::array();
  EXPECT_EQ(ToJSON(rec, 2),
            "{\n  \"zeta\": 1,\n  \"alpha\": 0,\n  \"half\": 0.5,\n  \"nothing\": null,\n"
            "  \"list\": []\n}");
  // An invalid byte in a string is replaced by the UTF-8 replacement character instead of failing
  // the output.
  EXPECT_EQ(ToJSON(Json(std::string("a\xff"
                                    "b"))),
            "\"a\xef\xbf\xbd"
            "b\"");
  // A std::map converts in its own key order, so a comes before b whatever the insertion order.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(ToJSON(Json(m), -1), R"({"a":1,"b":2})");
}

// JsonInt64 accepts a number only if it is integral and within int64. So 3.0 reads as 3, while
// 2.5, values beyond the range, strings and booleans read as nothing. ReadJsonInt must succeed and
// fail on exactly the same inputs, naming the field in its error.
TEST(Json, Int64Readings) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"3.0", 3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // would wrap to the minimum
      {"18446744073709551615", std::nullopt},
      {"1e30", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"2.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJSON(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(JsonInt64(*v), c.want);
    Json rec = {{"n", *v}};
    int64_t out = 0;
    auto st = ReadJsonInt(rec, "n", &out);
    EXPECT_EQ(st.has_value(), c.want.has_value());
    if (!st) {
      EXPECT_EQ(st.error().message(), "n: expected an integer");
    }
  }
}

// CleanPath works lexically: ".." above a relative start is kept, above the root it is dropped,
// and the empty path becomes ".". PathWithin compares cleaned paths by whole components, so
// neither "/ab" nor "/a/../c" is within "/a".
TEST(Path, Cases) {
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(BasePath("/"), "/");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("a"), ".");
  EXPECT_EQ(DirPath("/a"), "/");
  EXPECT_EQ(ExtPath("x.tar.gz"), ".gz");
  EXPECT_EQ(ExtPath("a.b/c"), "");
  EXPECT_TRUE(PathWithin("/a/b", "/a"));
  EXPECT_TRUE(PathWithin("/a/b/../b/", "/a/b"));
  EXPECT_TRUE(PathWithin("/x", "/"));
  EXPECT_FALSE(PathWithin("/ab", "/a"));
  EXPECT_FALSE(PathWithin("/a", "/a/b"));
  EXPECT_FALSE(PathWithin("/a/../c", "/a"));
  EXPECT_EQ(JoinPath("a", "../b"), "b");
  EXPECT_EQ(JoinPath("", "x"), "x");
}

// A local path is non-empty and relative, and after cleaning it does not begin with a ".."
// component. Names that merely start with two dots, such as "..a", still count as local.
TEST(Paths, IsLocal) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"a", true},    {"a/b/c", true}, {".", true},        {"./a", true},        {"a/../b", true},
      {"a/..", true}, {"a//b/", true}, {"..a", true},      {"a/..b", true},      {"", false},
      {"..", false},  {"../a", false}, {"a/../..", false}, {"a/../../b", false}, {"./..", false},
      {"/", false},   {"/a", false},   {"//a", false},     {"/a/../..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocal(c.path), c.want) << base::Quote(c.path);
}

// Returns the path relative to dir, or nothing when the cleaned path leaves dir or when one
// argument is absolute and the other relative. A path equal to dir gives ".".
TEST(Paths, RelPathWithin) {
  struct Case {
    const char* path;
    const char* dir;
    std::optional<std::string> want;
  } cases[] = {
      {"/u/evals/suite.yaml", "/u", "evals/suite.yaml"},
      {"/u/evals/suite.yaml", "/u/", "evals/suite.yaml"},
      {"/u", "/u", "."},
      {"/x/y", "/", "x/y"},
      {"agent/evals/s.yaml", "./agent", "evals/s.yaml"},
      {"evals/s.yaml", ".", "evals/s.yaml"},
      {"..x/s.yaml", ".", "..x/s.yaml"},
      {"../s.yaml", ".", std::nullopt},
      {"/ux/s.yaml", "/u", std::nullopt},
      {"/u/../v/s.yaml", "/u", std::nullopt},
      {"/u/s.yaml", "u", std::nullopt},
      {"u/s.yaml", "/u", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelPathWithin(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

// Split keeps empty fields while Fields drops them. HexDecode accepts uppercase digits and rejects
// non-hex characters.
TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Fields("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_FALSE(Base64Decode("Zm8"));
  // Base64Decode requires padded input. A length that is not a multiple of four, padding before
  // the end, too much padding, a character outside the alphabet or a trailing space all fail.
  for (const char* bad : {"Zm8=Zm8=", "Z===", "Zm=v", "Zm9!", "Zm8 ", "Zg=A", "===="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  // Appending keeps what is there.
  std::string out = "x";
  // Each successful append adds the decoded bytes after what out already holds: "x" plus "fo" plus
  // "f" gives "xfof".
  EXPECT_TRUE(Base64DecodeAppend("Zm8=", &out));
  EXPECT_TRUE(Base64DecodeAppend("Zg==", &out));
  EXPECT_EQ(out, "xfof");
  EXPECT_FALSE(Base64DecodeAppend("Zg=", &out));
}

// Only letters, digits and -._~ pass unchanged; every other byte, UTF-8 included, becomes %XX in
// uppercase hex. A space becomes %20 or + as chosen, and a literal + is always escaped so it is
// not read back as a space.
TEST(Strings, QueryEscape) {
  struct Case {
    std::string_view in;
    SpaceAs space;
    std::string_view want;
  } cases[] = {
      {"AZaz09-._~", SpaceAs::kPercent, "AZaz09-._~"},
      {"repository:org/x:pull,push", SpaceAs::kPercent, "repository%3Aorg%2Fx%3Apull%2Cpush"},
      {"a b+c", SpaceAs::kPercent, "a%20b%2Bc"},
      {"a b+c", SpaceAs::kPlus, "a+b%2Bc"},
      {"&=?#%", SpaceAs::kPlus, "%26%3D%3F%23%25"},
      {"\xc3\xa9\xff", SpaceAs::kPercent, "%C3%A9%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in, c.space), c.want) << c.in;
}

// PathEscape keeps the unreserved set plus $&+:=@, and escapes slash, #, ?, comma, semicolon, %
// and NUL. The last input is a string_view of length 3 so that its NUL is part of the input.
TEST(Strings, PathEscape) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"}, {"$&+:=@", "$&+:=@"},
      {"a b/c", "a%20b%2Fc"},       {"c#d?.gguf", "c%23d%3F.gguf"},
      {"v,1;%", "v%2C1%3B%25"},     {std::string_view("\xc3\xa9\0", 3), "%C3%A9%00"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

// FoldCase lowercases multibyte letters as well as ASCII. An invalid byte passes through and does
// not stop the folding of what follows.
TEST(Strings, FoldCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Guide.PDF", "guide.pdf"},
      {"\xC3\x84rger \xC3\x9C", "\xC3\xA4rger \xC3\xBC"},        // Ä Ü
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},                  // Σ Ω
      {"\xD0\x94\xD0\xBE\xD0\xBC", "\xD0\xB4\xD0\xBE\xD0\xBC"},  // Дом
      {"bad\xFF"
       "A",
       "bad\xFF"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

// Case mapping may change a character's byte length, so results are compared as whole strings.
// Invalid bytes and a truncated final sequence come back unchanged, while the valid letters around
// them are still mapped.
TEST(Strings, UnicodeCase) {
  struct Case {
    std::string in, upper, lower;
  } cases[] = {
      {"Guide.PDF 09_z", "GUIDE.PDF 09_Z", "guide.pdf 09_z"},
      {"stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},  // ß has no one-letter upper case
      {"\xCF\x83\xCF\x82\xCE\xA3", "\xCE\xA3\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82\xCF\x83"},  // σςΣ
      {"\xC9\x90", "\xE2\xB1\xAF", "\xC9\x90"},  // ɐ grows to three bytes in upper case
      {"\xC8\xBA", "\xC8\xBA", "\xE2\xB1\xA5"},  // Ⱥ grows in lower case
      {"bad\xFF"
       "a\xC3",
       "BAD\xFF"
       "A\xC3",
       "bad\xFF"
       "a\xC3"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpperCase(c.in), c.upper) << c.in;
    EXPECT_EQ(LowerCase(c.in), c.lower) << c.in;
  }
  // Long texts take the block path; a character across a block edge stays whole.
  std::string long_text(4095, 'a');
  // After 4095 ASCII bytes, the two-byte character sits at offsets 4095 and 4096, straddling the
  // 4096-byte mark.
  long_text += "\xC3\xA9";
  long_text += std::string(5000, 'b');
  std::string want(4095, 'A');
  want += "\xC3\x89";
  want += std::string(5000, 'B');
  EXPECT_EQ(UpperCase(long_text), want);
}

// White space here includes the ASCII spaces, next line, no-break space and the Unicode separator
// spaces; zero-width space, the byte order mark, U+180E and NUL are not white space.
TEST(Strings, UnicodeSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\0', U'\u2030'}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // TrimUnicodeSpace removes multibyte spaces from both ends, stops at the first non-space, and
  // treats invalid bytes as content.
  const std::pair<std::string, std::string> trims[] = {
      {" \t a b \n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is no white space
      {"\xFF \xA0", "\xFF \xA0"},          // a lone continuation byte neither
      {" \xC2\xA0 ", ""},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(TrimUnicodeSpace(in), want) << in;
}

// The input must be one optional sign followed by digits. Spaces, a second sign or trailing text
// give nothing, as do empty and sign-only inputs.
TEST(Strings, ParseInt) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},           {"+7", 7},
      {"-5", -5},           {"", std::nullopt},
      {"+", std::nullopt},  {"+-5", std::nullopt},
      {"1x", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

// WriteFileAtomic must replace the content and set mode 0600. An AtomicFile destroyed after only a
// Write must leave nothing at its path. A missing file reads as kNotFound, size limits hold, and
// non-regular files are refused. The inner block ends the TempDir's life, so its removal can be
// checked at the end.
TEST(File, AtomicWriteAndTempGuards) {
  std::string dir_path;
  {
    auto dir = TempDir::Make("kelto-base-test-");
    ASSERT_TRUE(dir);
    dir_path = dir->path();
    std::string p = JoinPath(dir->path(), "out.json");
    ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
    ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
    EXPECT_EQ(*ReadRegularFile(p, 1 << 20), "two");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
      AtomicFile f(JoinPath(dir->path(), "never"), 0644);
      ASSERT_TRUE(f.Write("half"));
    }
    EXPECT_FALSE(Exists(JoinPath(dir->path(), "never")));
    auto missing = ReadRegularFile(JoinPath(dir->path(), "nope"), 1 << 20);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(Code::kNotFound));
    EXPECT_EQ(missing.error().message(),
              "open " + JoinPath(dir->path(), "nope") + ": no such file or directory");
    // The file holds three bytes, one more than the limit of 2, so this read fails, while the
    // limit of 100 below succeeds.
    auto limited = ReadFileLimited(p, 2);
    EXPECT_FALSE(limited);
    EXPECT_EQ(*ReadRegularFile(p, 100), "two");
    // A pipe nobody writes to fails at once instead of blocking; so does a folder.
    std::string fifo = JoinPath(dir->path(), "fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer and a directory both fail at once with the same message, instead of
    // blocking or being read.
    for (const std::string& odd : {fifo, dir->path()}) {
      auto r = ReadRegularFile(odd, 100);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "read " + odd + ": not a regular file");
    }
  }
  // The TempDir went out of scope at the closing brace above, so its directory must be gone.
  EXPECT_FALSE(Exists(dir_path));
}

// AppendFile applies the mode only when it creates the file: the second call asks for 0644, but
// the file stays 0600. WriteFileExclusive refuses an existing path with kExists and keeps the
// first content.
TEST(File, AppendAndExclusiveWrite) {
  auto dir = TempDir::Make("kelto-base-test-");
  ASSERT_TRUE(dir);
  std::string log = JoinPath(dir->path(), "a.log");
  ASSERT_TRUE(AppendFile(log, "one\n", 0600));
  ASSERT_TRUE(AppendFile(log, "two\n", 0644));
  EXPECT_EQ(*ReadRegularFile(log, 1 << 20), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string key = JoinPath(dir->path(), "key");
  ASSERT_TRUE(WriteFileExclusive(key, "first", 0600));
  auto again = WriteFileExclusive(key, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Code::kExists));
  EXPECT_EQ(*ReadRegularFile(key, 1 << 20), "first");
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto names = ReadDirNames(dir->path());
  ASSERT_TRUE(names);
  // The listing must hold exactly these two names, so neither write left a temporary file beside
  // them.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.log", "key"}));  // no temporaries left
}

// OverwriteFile must leave exactly the new bytes with mode 0600 whether the file was missing,
// empty, longer or shorter than the new data. Writing fewer bytes must leave no tail of the old
// text.
TEST(File, OverwriteLeavesExactlyTheNewBytes) {
  auto dir = TempDir::Make("kelto-base-test-");
  ASSERT_TRUE(dir);
  struct Case {
    std::optional<std::string> before;  // nullopt: no file yet
    std::string data;
  } cases[] = {
      {std::nullopt, "new"},
      {"", "into the empty file"},
      {"a longer old text", "short"},
      {"old", "a longer new text"},
      {"old", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes its own file, f0 to f4, so no case sees another's bytes.
    std::string path = JoinPath(dir->path(), "f" + std::to_string(n++));
    if (c.before) {
      ASSERT_TRUE(WriteFile(path, *c.before, 0600));
    }
    ASSERT_TRUE(OverwriteFile(path, c.data, 0600)) << c.data;
    EXPECT_EQ(*ReadRegularFile(path, 1 << 20), c.data);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A missing parent folder fails, with a message that starts with "open ".
  auto missing = OverwriteFile(JoinPath(dir->path(), "no/such/folder"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
}

// MakeDir must set the requested mode and report an existing path as kExists and a missing parent
// as kNotFound. Rename moves a directory with its contents but refuses to replace a directory that
// holds something, and SyncDir fails for a missing path.
TEST(File, MakeDirAndRename) {
  auto dir = TempDir::Make("kelto-base-test-");
  ASSERT_TRUE(dir);
  std::string a = JoinPath(dir->path(), "a");
  ASSERT_TRUE(MakeDir(a, 0700));
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto twice = MakeDir(a, 0700);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(Code::kExists));
  auto orphan = MakeDir(JoinPath(dir->path(), "no/such"), 0700);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(Code::kNotFound));

  ASSERT_TRUE(WriteFile(JoinPath(a, "f"), "x", 0600));
  std::string b = JoinPath(dir->path(), "b");
  ASSERT_TRUE(Rename(a, b));
  EXPECT_EQ(*ReadRegularFile(JoinPath(b, "f"), 16), "x");
  EXPECT_TRUE(SyncDir(b));
  // A folder that holds something is never replaced.
  ASSERT_TRUE(MakeDir(a, 0700));
  ASSERT_TRUE(WriteFile(JoinPath(a, "g"), "y", 0600));
  EXPECT_FALSE(Rename(a, b));
  EXPECT_FALSE(SyncDir(JoinPath(dir->path(), "missing")));
}

}  // namespace
}  // namespace kelto::base
