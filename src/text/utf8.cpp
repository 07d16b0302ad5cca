#include "text/utf8.hpp"

#include <bit>
#include <string>

namespace velmor::text {

namespace detail {

std::expected<Utf8Width, Utf8Error> scan_utf8_from(const std::uint8_t* p, std::size_t n, std::size_t i) noexcept {
    Utf8Width widest = Utf8Width::Ascii;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n && !(load8(p + i) & kHighBits)) i += 8;
        if (i >= n) break;
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto bad = [&](std::size_t len) { return std::unexpected(Utf8Error{start, len}); };
        // The lead byte gives the length, the width and the range of the
        // second byte, which is what rules out overlong forms, surrogates
        // and code points above U+10FFFF.
        std::size_t len;
        Utf8Width width;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            width = b < 0xC4 ? Utf8Width::Latin1 : Utf8Width::Bmp;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            width = Utf8Width::Bmp;
            if (b == 0xE0) lo = 0xA0;
            else if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            width = Utf8Width::Astral;
            if (b == 0xF0) lo = 0x90;
            else if (b == 0xF4) hi = 0x8F;
        } else {
            return bad(1);
        }
        if (start + 1 >= n) return bad(0);
        const std::uint8_t c = p[start + 1];
        if (c < lo || c > hi) return bad(1);
        for (std::size_t k = 2; k < len; ++k) {
            if (start + k >= n) return bad(0);
            if ((p[start + k] & 0xC0) != 0x80) return bad(k);
        }
        if (width > widest) widest = width;
        i = start + len;
    }
    return widest;
}

}  // namespace detail

std::string describe(const Utf8Error& e) {
    if (e.error_len == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
}

std::size_t char_count(const std::uint8_t* p, std::size_t n) noexcept {
    // Every character has exactly one byte that is not a continuation byte
    // (10xxxxxx), so count those eight at a time.
    std::size_t follow = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = detail::load8(p + i);
        follow += static_cast<std::size_t>(std::popcount(w & ~(w << 1) & detail::kHighBits));
    }
    for (; i < n; ++i) follow += (p[i] & 0xC0) == 0x80;
    return n - follow;
}

std::size_t prefix_bytes(const std::uint8_t* p, std::size_t n, std::size_t chars) noexcept {
    std::size_t i = 0;
    while (chars > 0 && i < n) {
        ++i;
        while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

}  // namespace velmor::text
