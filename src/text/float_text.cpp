#include "text/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmor::text {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: the value is
// 0.d1..dn times 10^e.
struct Digits {
    char d[24];
    int n;
    int e;
};

Digits shortest_digits(double a) noexcept {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    Digits out{};
    const char* p = buf;
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') out.d[n++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    while (n > 1 && out.d[n - 1] == '0') --n;
    out.n = n;
    out.e = exp10 + 1;
    return out;
}

}  // namespace

void float_text(double v, Text& out) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(v)) out.push_back('-');
    double a = std::fabs(v);
    if (std::isinf(a)) {
        out.append("inf");
        return;
    }
    if (a == 0.0) {
        out.push_back('0');
        return;
    }
    Digits g = shortest_digits(a);
    if (g.e <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-g.e), '0');
        out.append(g.d, static_cast<std::size_t>(g.n));
    } else if (g.e < g.n) {
        out.append(g.d, static_cast<std::size_t>(g.e));
        out.push_back('.');
        out.append(g.d + g.e, static_cast<std::size_t>(g.n - g.e));
    } else {
        out.append(g.d, static_cast<std::size_t>(g.n));
        out.append(static_cast<std::size_t>(g.e - g.n), '0');
    }
}

Text float_text(double v) {
    Text t;
    float_text(v, t);
    return t;
}

namespace {

// Below this bound the places of a short decimal are found without digits.
constexpr double kFastPlacesBound = 4294967296.0;  // 2^32

// Decimal places of 0 < a < 2^32 when they are at most 6, else -1.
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
// scaled, plus the product's rounding), and x - j is exact that close.
int short_places(double a) noexcept {
    double x = a * 1e6;
    std::uint64_t j = static_cast<std::uint64_t>(x + 0.5);
    if (std::fabs(x - static_cast<double>(j)) > x * 0x1p-51) return -1;
    if (static_cast<double>(j) / 1e6 != a) return -1;
    int k = 6;
    while (k > 0 && j % 10 == 0) {
        j /= 10;
        --k;
    }
    return k;
}

}  // namespace

int short_decimal(double a, std::uint64_t& mantissa) noexcept {
    double x = a * 1e6;
    std::uint64_t j = static_cast<std::uint64_t>(x + 0.5);
    if (std::fabs(x - static_cast<double>(j)) > x * 0x1p-51) return -1;
    if (static_cast<double>(j) / 1e6 != a) return -1;
    // Strip the trailing zeros of the numerator in at most three steps.
    int k = 6;
    if (j % 10000 == 0) {
        j /= 10000;
        k = 2;
    }
    if (k > 2 && j % 100 == 0) {
        j /= 100;
        k -= 2;
    } else if (k == 2 && j % 100 == 0) {
        j /= 100;
        k = 0;
    }
    if (k > 0 && j % 10 == 0) {
        j /= 10;
        --k;
    }
    mantissa = j;
    return k;
}

namespace {

std::size_t digit_places(double a) noexcept {
    Digits g = shortest_digits(a);
    return g.e < g.n ? static_cast<std::size_t>(g.n - g.e) : 0;
}

}  // namespace

std::size_t dec_places(double v) noexcept {
    if (!std::isfinite(v) || v == 0.0) return 0;
    double a = std::fabs(v);
    if (a < kFastPlacesBound) {
        if (int k = short_places(a); k >= 0) return static_cast<std::size_t>(k);
    }
    return digit_places(a);
}

std::size_t dec_places_upto6(double v) noexcept {
    if (!std::isfinite(v) || v == 0.0) return 0;
    double a = std::fabs(v);
    if (a < kFastPlacesBound) {
        int k = short_places(a);
        return k >= 0 ? static_cast<std::size_t>(k) : 7;
    }
    std::size_t k = digit_places(a);
    return k < 7 ? k : 7;
}

}  // namespace velmor::text
