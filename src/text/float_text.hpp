// The float text: shortest round-trip digits laid out positionally, as the
// explainer prints floats, and the decimal places the encoder's choice of a
// float's form rests on.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mem/alloc.hpp"

namespace velmor::text {

// Appends the float text of v: shortest round-trip digits, laid out
// positionally (never an exponent); "NaN", "inf", "-inf"; "-0" for -0.0.
void float_text(double v, Text& out);

// Characters after the first "." of the float text; 0 when there is none.
std::size_t dec_places(double v) noexcept;
inline constexpr double kShortDecimalBound = 4294967296.0;  // 2^32

// For 0 < a < 2^32: the places k of a when they are at most 6, with the
// integer m such that m / 10^k reads back as a (the mantissa of the decimal
// form, equal to a * 10^k rounded); -1 when a has more places.
//
// The shortest round-trip digits carry as many places as the decimal with
// the fewest places that reads back as a. Below 2^32 the reals that read
// back as a span less than 10^-6 (half an ulp each side is at most 2^-22),
// so at most one multiple of 10^-6 is among them, and every decimal with up
// to 6 places is such a multiple. Its numerator is the integer nearest to
// a * 10^6: the product's rounding error (at most 0.25) and the half span
// (below 0.24) stay under 0.5. Both operands of the division are exact, so
// the quotient is that decimal read back, correctly rounded.
//
// Most floats with more places are turned away before the division: a
// numerator that reads back lies within x * 2^-52 of x (half an ulp of a,
// scaled, plus the product's rounding), so the test refuses an x farther
// than twice that, x * 2^-51, from the integer nearest it (a margin over
// the estimate); x - nd is exact that close.
//
// Inline, since the encoder runs it for nearly every float it writes, and
// rounded without integer conversions, which would lie on the path to the
// first test: x < 2^52, so adding 2^52 leaves x rounded to an integer in the
// low bits of the sum (to even on a tie, but an x halfway between two
// integers has no numerator that reads back whichever way it rounds).
inline int short_decimal(double a, std::uint64_t& mantissa) noexcept {
    static_assert(FLT_EVAL_METHOD == 0, "double arithmetic in double precision");
    constexpr double kTwo52 = 4503599627370496.0;
    const double x = a * 1e6;
    const double sum = x + kTwo52;
    const double nd = sum - kTwo52;
    if (std::fabs(x - nd) > x * 0x1p-51) return -1;
    if (nd / 1e6 != a) return -1;
    std::uint64_t j = std::bit_cast<std::uint64_t>(sum) & ((std::uint64_t{1} << 52) - 1);
    if (j % 10000 == 0) {
        // At most two places, as money and much rounded data have: whether
        // the last one or two are zeros varies from float to float, so the
        // places are counted without a branch, and the mantissa is a * 10^k
        // rounded as above (the decimal lies within 0.24 of that product).
        static constexpr double kScale[3] = {1.0, 10.0, 100.0};
        const int k = 2 - static_cast<int>(j % 100000 == 0) - static_cast<int>(j % 1000000 == 0);
        mantissa = std::bit_cast<std::uint64_t>(a * kScale[k] + kTwo52) & ((std::uint64_t{1} << 52) - 1);
        return k;
    }
    // Three to six places: strip the numerator's trailing zeros in two steps.
    int k = 6;
    if (j % 100 == 0) {
        j /= 100;
        k = 4;
    }
    if (j % 10 == 0) {
        j /= 10;
        --k;
    }
    mantissa = j;
    return k;
}

}  // namespace velmor::text
