// UTF-8: the one check of its sequence rules, which also tells the widest
// character, the text of its errors as Python's codec words them, and the
// walks over text that has passed the check (counting, cutting, trimming,
// transcoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace velmor::text {

// The widest character of a valid text, which is what a str needs to be
// built at its final code-unit size. Ordered from narrow to wide.
enum class Utf8Width : std::uint8_t {
    Ascii,   // every byte below 0x80
    Latin1,  // some character in U+0080..U+00FF, none above: one byte a unit
    Bmp,     // some character in U+0100..U+FFFF, none above: two bytes a unit
    Astral,  // some character above U+FFFF: four bytes a unit
};

// Where a run of bytes stops being UTF-8: the length of its longest valid
// prefix, and the length of the invalid sequence that follows (0 when the
// run ends inside a sequence).
struct Utf8Error {
    std::size_t valid_up_to;
    std::size_t error_len;
    // Where the invalid part of a run of n bytes ends: after the invalid
    // sequence, or at the end of the run when it stops inside one.
    std::size_t end(std::size_t n) const noexcept { return error_len ? valid_up_to + error_len : n; }
};

namespace detail {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t load8(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// A point up to which p[0..n) is surely ASCII: n when all of it is, else an
// offset at or before the first byte of 0x80 or above.
inline std::size_t ascii_run(const std::uint8_t* p, std::size_t n) noexcept {
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32)
            if ((load8(p + i) | load8(p + i + 8) | load8(p + i + 16) | load8(p + i + 24)) & kHighBits) return i;
        for (; i + 8 <= n; i += 8)
            if (load8(p + i) & kHighBits) return i;
        // The last few bytes, read as the word that ends the run.
        return i == n || !(load8(p + n - 8) & kHighBits) ? n : i;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return (a | b) & 0x80808080u ? 0 : n;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] & 0x80) return i;
    return n;
}

// The check from offset i on, where p[0..i) is ASCII.
std::expected<Utf8Width, Utf8Error> scan_utf8_from(const std::uint8_t* p, std::size_t n, std::size_t i) noexcept;

}  // namespace detail

// Checks that p[0..n) is UTF-8 (no overlong form, no surrogate, nothing above
// U+10FFFF) and tells its widest character, or where and how it fails.
inline std::expected<Utf8Width, Utf8Error> scan_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = detail::ascii_run(p, n);
    if (i == n) [[likely]]
        return Utf8Width::Ascii;
    return detail::scan_utf8_from(p, n, i);
}

// "invalid utf-8 sequence of {} bytes from index {}" and its sibling.
std::string describe(const Utf8Error& e);

// The walks below take text that scan_utf8 has passed.

// How many characters the text holds.
std::size_t char_count(const std::uint8_t* p, std::size_t n) noexcept;

// Byte length of the first `chars` characters (all of them when fewer).
std::size_t prefix_bytes(const std::uint8_t* p, std::size_t n, std::size_t chars) noexcept;

// The text with White_Space code points removed from both ends.
std::string_view trim_white_space(std::string_view s) noexcept;

// Writes the text's characters as code units of a size its width allows.
template <class Unit>
void transcode(Unit* out, const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t b = p[i];
        if (b < 0x80) {
            *out++ = static_cast<Unit>(b);
            i += 1;
        } else if (b < 0xE0) {
            *out++ = static_cast<Unit>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F));
            i += 2;
        } else if (b < 0xF0) {
            *out++ = static_cast<Unit>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
            i += 3;
        } else {
            *out++ = static_cast<Unit>(((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                       (p[i + 3] & 0x3F));
            i += 4;
        }
    }
}

}  // namespace velmor::text
