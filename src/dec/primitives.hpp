// The readers' primitives: how the format's pieces are read, written once
// for both walks over a stream, the decoder and the explainer. Each gives
// the value it read and how far it read, or what stopped it and where; the
// walk that calls it writes its own lines and builds its own failure texts
// from that, so the two walks read the same bytes the same way.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "format/options.hpp"
#include "format/tags.hpp"
#include "py/error.hpp"

namespace velmor::dec {

using Input = std::span<const std::uint8_t>;

// --- bounds -------------------------------------------------------------------

// A payload that asks for more bytes than the input has left.
struct Shortfall {
    std::uint64_t need;
    std::size_t left;
};

// Whether `need` bytes stand at `offset`, which is at most the input's
// length (a payload starts after its tag or its size): nothing when they do.
// The test compares with what is left, so no position past the end is ever
// formed.
constexpr std::optional<Shortfall> shortfall(Input in, std::size_t offset, std::uint64_t need) noexcept {
    const std::size_t left = in.size() - offset;
    if (need > left) return Shortfall{need, left};
    return std::nullopt;
}

// --- varints ------------------------------------------------------------------

// A varint's value and the number of bytes it took (1..10).
struct Varint {
    std::uint64_t value;
    std::size_t read;
};

// Why a varint could not be read, and the offset the failure texts name:
// the byte that is missing (`offset` itself, or the input's length), or the
// start + 10 for a tenth byte that still says more follow.
struct VarintFault {
    enum Kind : std::uint8_t { Cut, TooLong } kind;
    std::size_t offset;
};

// LEB128 at `offset`: at most ten bytes; of the tenth only bit 0 counts.
inline std::expected<Varint, VarintFault> read_varint(Input in, std::size_t offset) noexcept {
    const std::size_t n = in.size();
    if (offset >= n) return std::unexpected(VarintFault{VarintFault::Cut, offset});
    const std::uint8_t* p = in.data() + offset;
    std::uint8_t b = p[0];
    if (b < 0x80) return Varint{b, 1};
    std::uint64_t v = b & 0x7F;
    for (std::size_t i = 1; i < 9; ++i) {
        if (offset + i >= n) return std::unexpected(VarintFault{VarintFault::Cut, n});
        b = p[i];
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) return Varint{v, i + 1};
    }
    if (offset + 9 >= n) return std::unexpected(VarintFault{VarintFault::Cut, n});
    b = p[9];
    if (b & 0x80) return std::unexpected(VarintFault{VarintFault::TooLong, offset + 10});
    v |= static_cast<std::uint64_t>(b & 1) << 63;
    return Varint{v, 10};
}

// The decoder's fast form of read_varint for the items of long arrays: a
// varint of at most nine bytes at `at` (at most the input's length): its
// length, or 0 when it is longer or cut short (read_varint then says why).
// With nine bytes at hand the groups are gathered from one word without a
// branch per byte: varint lengths in an array vary from item to item, and
// a byte loop pays a mispredicted exit for nearly every one.
[[gnu::always_inline]] inline std::size_t read_short_varint(Input in, std::size_t at, std::uint64_t& value) noexcept {
    const std::size_t avail = in.size() - at;
    const std::uint8_t* p = in.data() + at;
    if (avail >= 9) [[likely]] {
        // The word holds the groups in stream order, low byte first.
        static_assert(std::endian::native == std::endian::little, "the word's gathering assumes a little-endian host");
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t stops = ~w & 0x8080808080808080ull;
        // Keep the bytes up to and including the first without a continuation bit.
        const unsigned bits = stops ? static_cast<unsigned>(std::countr_zero(stops)) + 1 : 64;
        std::uint64_t x = w & (~std::uint64_t{0} >> (64 - bits)) & 0x7F7F7F7F7F7F7F7Full;
        x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
        x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
        x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
        if (stops) {
            value = x;
            return bits / 8;
        }
        const std::uint8_t b = p[8];
        if (b >= 0x80) return 0;
        value = x | static_cast<std::uint64_t>(b) << 56;
        return 9;
    }
    const std::size_t lim = avail < 9 ? avail : 9;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < lim; ++i) {
        std::uint8_t b = p[i];
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            value = v;
            return i + 1;
        }
    }
    return 0;
}

// --- integers -----------------------------------------------------------------

// Tags 10 and 11: the signed value of a varint magnitude, or nothing when it
// has no i64 (a tag-10 value above 2^63 - 1, a tag-11 magnitude above 2^63).
constexpr std::optional<std::int64_t> int_value(std::uint8_t tag, std::uint64_t magnitude) noexcept {
    constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
    if (tag == tag_byte(Variant::PositiveInt)) {
        if (magnitude <= kMaxPositive) return static_cast<std::int64_t>(magnitude);
        return std::nullopt;
    }
    if (magnitude <= kMaxPositive + 1) return static_cast<std::int64_t>(0 - magnitude);
    return std::nullopt;
}

// Tags 60..78: the integer carried by the tag alone. Any other byte gives
// 1000 (the dispatch passes only 60..78, and 60 is 1000).
constexpr std::int64_t decode_optimized_int(std::uint8_t tag) noexcept {
    if (tag > kOptimizedIntBase && tag <= kLastOptimizedInt) return kOptimizedInts[tag - kOptimizedIntBase];
    return kOptimizedInts[0];
}

// --- floats -------------------------------------------------------------------

// Eight bytes of binary64, most significant first.
inline double load_float(const std::uint8_t* p) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, p, 8);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    return std::bit_cast<double>(bits);
}

// Tag 12's payload at `offset`.
inline std::expected<double, Shortfall> read_float(Input in, std::size_t offset) noexcept {
    if (auto s = shortfall(in, offset, 8)) return std::unexpected(*s);
    return load_float(in.data() + offset);
}

// Tags 20..26 and 30..36: the value of a mantissa under the tag's sign and
// places.
constexpr double decimal_value(std::uint64_t mantissa, std::uint8_t tag) noexcept {
    const DecimalTag form = decimal_tag(tag);
    const double x = decimal_magnitude(mantissa, form.places);
    return form.negative ? -x : x;
}

// --- cache references ---------------------------------------------------------

// The index byte after a cache reference's tag, or nothing when the input
// ends at `offset`. The entry is then the reader's: a string by
// Decoder::string_at (the explainer's by DecodeOptions::string_at), a float
// or an int by DecodeOptions' float_at or int_at.
constexpr std::optional<std::uint8_t> read_cache_index(Input in, std::size_t offset) noexcept {
    if (offset >= in.size()) return std::nullopt;
    return in[offset];
}

// --- containers ---------------------------------------------------------------

// How many of a container's `count` entries of `per_entry` items (one, or a
// dict's key and value) get room up front: never more than the bytes left
// could hold (every item takes at least one byte), and never more than the
// call's budget has left, so that levels nested in one another cannot each
// reserve for all the input. A valid stream always fits the budget; a
// container given less grows as its items actually arrive.
inline std::size_t reserve_entries(DecodeOptions& opts, std::uint64_t count, std::size_t left,
                                   std::size_t per_entry) noexcept {
    const std::uint64_t fits = left / per_entry;
    const std::size_t want = static_cast<std::size_t>(count < fits ? count : fits);
    return opts.budget.reserve_slots(want * per_entry) / per_entry;
}

// --- compressed strings -------------------------------------------------------

// The text a compressed string's zlib stream inflates to, through the call's
// one inflater; the view is valid until the next inflation of the call.
inline Result<std::string_view> inflate(DecodeOptions& opts, std::string_view stream) {
    VELMOR_TRY(opts.inflater.run(stream, opts.inflated, opts.budget));
    return opts.inflated.view();
}

}  // namespace velmor::dec
