// The float text: shortest round-trip digits laid out positionally, as the
// explainer prints floats, and the decimal places the encoder's choice of a
// float's form rests on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/alloc.hpp"

namespace velmor::text {

// Appends the float text of v: shortest round-trip digits, laid out
// positionally (never an exponent); "NaN", "inf", "-inf"; "-0" for -0.0.
void float_text(double v, Text& out);
Text float_text(double v);

// Characters after the first "." of the float text; 0 when there is none.
std::size_t dec_places(double v) noexcept;
// dec_places(v) when it is at most 6, and 7 for any larger count: all the
// encoder needs to choose a float's form, and much cheaper for long ones.
std::size_t dec_places_upto6(double v) noexcept;
// For 0 < a < 2^32: the places k of a when they are at most 6, with the
// integer m such that m / 10^k reads back as a (the mantissa of the decimal
// form, equal to a * 10^k rounded); -1 when a has more places.
int short_decimal(double a, std::uint64_t& mantissa) noexcept;
inline constexpr double kShortDecimalBound = 4294967296.0;  // 2^32

}  // namespace velmor::text
