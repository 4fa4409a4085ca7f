#pragma once

// Floating-point numbers as people type and read them, independent of the
// C locale.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::base {

// Reads the whole of `text` as a floating-point number: decimal notation with
// an optional sign, fraction and exponent ("-1.5", ".5", "1e3", "2E-7"),
// hexadecimal floating-point notation ("0x1.8p3", "0x10"), and infinity
// ("inf", "Infinity", any case, signed). Not-a-number, white space, a value
// too large for a double and anything else give nullopt; a value too small to
// represent gives a signed zero.
std::optional<double> ParseFloat(std::string_view text);

// Reads the whole of `text` as a percentage: a number as ParseFloat reads it
// from 0 to 100, both included. Empty text, not-a-number, infinity and
// anything outside 0-100 give nullopt.
std::optional<double> ParsePercent(std::string_view text);

// The shortest decimal text that reads back as the same number, in exponent
// form when the decimal exponent is below -4 or 6 or more (the %g form of
// messages): 1000 -> "1000", 1e6 -> "1e+06", 1.5e-7 -> "1.5e-07",
// 123456 -> "123456"; "+Inf", "-Inf" and "NaN" for the values that are not
// finite.
std::string FormatFloatG(double v);

// The shortest decimal text without exponent that reads back as the same
// number: 1e3 -> "1000", 0.25 -> "0.25", 1e21 -> "1000000000000000000000".
// Values that are not finite are written as FormatFloatG writes them.
std::string FormatFloatPlain(double v);

}  // namespace kelto::base
