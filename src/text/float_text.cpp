/*
 * Formats doubles as positional decimal text from their shortest round-trip digits, and counts the
 * decimal places that text would have. shortest_digits turns std::to_chars scientific output into
 * a digit string and exponent; float_text lays those out, while dec_places first tries
 * short_decimal's arithmetic test below 2^32 and falls back to the digits.
 */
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
    // Skips the 'e' and an optional '+', which from_chars would refuse.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    while (n > 1 && out.d[n - 1] == '0') --n;
    out.n = n;
    // For 1.25e+2 the digits are 125 and exp10 is 2, so e is 3: 0.125 times 10^3.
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
    // For 0.05 the digits are "5" and e is -1, giving "0.05".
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

namespace {

// Decimal places of 0 < a < 2^32 when they are at most 6, else -1: found
// without digits.
int short_places(double a) noexcept {
    // The mantissa is discarded; only the place count is used.
    std::uint64_t mantissa;
    return short_decimal(a, mantissa);
}

std::size_t digit_places(double a) noexcept {
    Digits g = shortest_digits(a);
    // For 12.5, n is 3 and e is 2, so one place.
    return g.e < g.n ? static_cast<std::size_t>(g.n - g.e) : 0;
}

}  // namespace

std::size_t dec_places(double v) noexcept {
    if (!std::isfinite(v) || v == 0.0) return 0;
    double a = std::fabs(v);
    if (a < kShortDecimalBound) {
        if (int k = short_places(a); k >= 0) return static_cast<std::size_t>(k);
    }
    return digit_places(a);
}

}  // namespace velmor::text
