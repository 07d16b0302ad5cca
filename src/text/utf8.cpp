#include "text/utf8.hpp"

#include <string>
#include <string_view>

namespace velmor::text {

namespace detail {

namespace {

inline bool continuation(std::uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

// Every byte after the lead is 10xxxxxx; the second one is narrower still
// after the leads that alone would allow an overlong form (E0, F0), a
// surrogate (ED) or a code point above U+10FFFF (F4). These test the
// narrowing after a lead of three bytes and of four.
inline bool second_fits3(std::uint8_t lead, std::uint8_t c) noexcept {
    return !(lead == 0xE0 && c < 0xA0) && !(lead == 0xED && c > 0x9F);
}
inline bool second_fits4(std::uint8_t lead, std::uint8_t c) noexcept {
    return !(lead == 0xF0 && c < 0x90) && !(lead == 0xF4 && c > 0x8F);
}

// The error at a sequence the scan refused: the longest valid prefix ends
// at i, and the invalid sequence is its part before the first byte that
// does not fit (0 long when the text ends first).
[[gnu::cold, gnu::noinline]] Utf8Error refused(const std::uint8_t* p, std::size_t n, std::size_t i) noexcept {
    const std::uint8_t b = p[i];
    const std::size_t len = b < 0xC2 || b > 0xF4 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return Utf8Error{i, 0};
        const std::uint8_t c = p[i + k];
        bool fits = continuation(c);
        if (k == 1 && len == 3) fits = fits && second_fits3(b, c);
        if (k == 1 && len == 4) fits = fits && second_fits4(b, c);
        if (!fits) return Utf8Error{i, k};
    }
    return Utf8Error{i, 1};  // a lead byte that starts no sequence
}

}  // namespace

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
        // Each test takes a whole sequence at once; a refused one is
        // looked at again, byte by byte, to say where it breaks.
        const std::size_t left = n - i;
        if (b < 0xE0) {
            if (b >= 0xC2 && left >= 2 && continuation(p[i + 1])) [[likely]] {
                const Utf8Width w = b < 0xC4 ? Utf8Width::Latin1 : Utf8Width::Bmp;
                if (w > widest) widest = w;
                i += 2;
                continue;
            }
        } else if (b < 0xF0) {
            if (left >= 3 && continuation(p[i + 1]) && continuation(p[i + 2]) && second_fits3(b, p[i + 1])) [[likely]] {
                if (widest < Utf8Width::Bmp) widest = Utf8Width::Bmp;
                i += 3;
                continue;
            }
        } else if (b <= 0xF4) {
            if (left >= 4 && continuation(p[i + 1]) && continuation(p[i + 2]) && continuation(p[i + 3]) &&
                second_fits4(b, p[i + 1])) [[likely]] {
                widest = Utf8Width::Astral;
                i += 4;
                continue;
            }
        }
        return std::unexpected(refused(p, n, i));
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
    // (10xxxxxx), so count those eight at a time: one bit per continuation
    // byte, moved to the byte's low end and summed by a multiply (the
    // baseline x86-64 target has no popcount instruction, and std::popcount
    // becomes a library call there).
    std::size_t follow = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = detail::load8(p + i);
        std::uint64_t marks = (w & ~(w << 1) & detail::kHighBits) >> 7;
        follow += static_cast<std::size_t>((marks * 0x0101010101010101ull) >> 56);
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

namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point that starts at s[i] of valid UTF-8, and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
    std::size_t len = 0;
    while (!s.empty() && is_white_space(code_point(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace velmor::text
