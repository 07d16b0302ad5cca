#include "text/utf8.hpp"

#include <cstring>
#include <string>

namespace velmor::text {

std::optional<Utf8Error> check_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t start = i;
        auto bad = [&](std::size_t len) { return Utf8Error{start, len}; };
        auto cont = [&](std::size_t k) { return (p[start + k] & 0xC0) == 0x80; };
        std::size_t width;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        else return bad(1);
        if (start + 1 >= n) return bad(0);
        std::uint8_t c = p[start + 1];
        bool second_ok;
        switch (b) {
        case 0xE0: second_ok = c >= 0xA0 && c <= 0xBF; break;
        case 0xED: second_ok = c >= 0x80 && c <= 0x9F; break;
        case 0xF0: second_ok = c >= 0x90 && c <= 0xBF; break;
        case 0xF4: second_ok = c >= 0x80 && c <= 0x8F; break;
        default: second_ok = (c & 0xC0) == 0x80; break;
        }
        if (!second_ok) return bad(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= n) return bad(0);
            if (!cont(k)) return bad(k);
        }
        i = start + width;
    }
    return std::nullopt;
}

std::string describe(const Utf8Error& e) {
    if (e.error_len == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
}

}  // namespace velmor::text
