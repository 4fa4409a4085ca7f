/*
 * Checks ParseFloat and the two float formatters: which strings parse and to what, which are
 * refused, that neither side follows the LC_NUMERIC locale, and that each finite value formatted
 * either way parses back to the same double.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelto::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParseFloat, Reads) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0", 0},
      {"1e3", 1000},
      {"+1.5", 1.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"2E-7", 2e-7},
      {"0x10", 16},
      {"0x1.8p3", 12},
      {"-0X.8p1", -1},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e-400", 0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseFloat, Refuses) {
  for (const char* in :
       {"",    "+",     "-",      "nan",   "NaN",     "-nan",     "1e",  "1e+",  "e3",
        ".",   "1..2",  " 1",     "1 ",    "1,5",     "0x",       "0xg", "0x1p", "--1",
        "+-1", "1e400", "-1e400", "1_000", "infinit", "0x1.8p3x", "1f"}) {
    EXPECT_FALSE(ParseFloat(in).has_value()) << in;
  }
}

TEST(ParseFloat, IgnoresTheLocale) {
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string it returned.
  std::string saved = before ? before : "C";
  // A locale with a decimal comma, where one is installed; the C locale
  // otherwise, which proves nothing but costs nothing.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(ParseFloat("1.5"), std::optional<double>(1.5));
  EXPECT_EQ(FormatFloatG(1.5), "1.5");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double in;
    const char* g;
    const char* plain;
  } cases[] = {
      {0, "0", "0"},
      {1000, "1000", "1000"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1.5e-7, "1.5e-07", "0.00000015"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e100, "1e+100",
       "1000000000000000015902891109759918046836080856394528138978132755774783877217038106081346998"
       "5856815104"},
      {kInf, "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    // G uses an exponent from 1e6 upward and below 1e-4; the plain form never does and prints the
    // double's exact decimal value, as the digits for 1e100 show.
    EXPECT_EQ(FormatFloatG(c.in), c.g) << c.in;
    EXPECT_EQ(FormatFloatPlain(c.in), c.plain) << c.in;
    if (std::isfinite(c.in)) {
      EXPECT_EQ(ParseFloat(FormatFloatG(c.in)), std::optional<double>(c.in)) << c.in;
      EXPECT_EQ(ParseFloat(FormatFloatPlain(c.in)), std::optional<double>(c.in)) << c.in;
    }
  }
  // NaN formats as "NaN", and infinities as "+Inf" and "-Inf".
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

}  // namespace
}  // namespace kelto::base
