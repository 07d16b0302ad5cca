// The whole state of one call, of the encoder (Options) and of the readers
// (DecodeOptions): three value caches each, the limits the call was given,
// its look at pending signals, and what each side needs besides (the
// encoder's compressor and memo of long strings, the readers' memory budget
// and inflater). Writer and readers admit values under the same rules, in
// stream order, so an index names the same value on both sides.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "mem/alloc.hpp"
#include "format/tables.hpp"
#include "format/tags.hpp"
#include "py/signals.hpp"
#include "format/compression_memo.hpp"
#include "codec/zlib.hpp"

namespace velmor {

// The float cache's key: hashed by its bit pattern, compared numerically.
struct SafeFloat {
    double value;
    std::uint64_t bits() const noexcept { return std::bit_cast<std::uint64_t>(value); }
    friend bool operator==(SafeFloat a, SafeFloat b) noexcept { return a.value == b.value; }
};

// Admission tests shared by both states.
inline bool admits_string(std::size_t utf8_len) noexcept { return utf8_len <= kCachedStringMax; }
inline bool admits_int(std::int64_t v) noexcept {
    // Magnitude in wrapping arithmetic: -2^63 stays negative and is refused.
    std::int64_t mag = v < 0 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v)) : v;
    return mag >= kCachedIntMin;
}
inline bool admits_float(double v) noexcept {
    return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) <= 0x7FEFFFFFFFFFFFFFull;
}

// The state of one encoding call (pack, packf, encode_float), made at its
// start and dropped at its end: the limits it passed, the three value
// caches the stream refers back to, the compressor and memo of its long
// strings, its signal counter.
struct Options {
    Options(std::uint32_t max_depth, std::uint64_t string_length_limit, double float_limit);

    // Look-ups: the index stored with an equal key, or nothing. A string's
    // `hash` is the interpreter's hash of the str with those UTF-8 bytes,
    // which the encoder has at hand: the interpreter keeps it on every str
    // once computed (each dict key has one), so strings are rarely hashed
    // twice. Any function of the bytes would do, as long as one call uses one.
    std::optional<std::uint8_t> find_string(std::string_view utf8, std::uint64_t hash) const noexcept;
    std::optional<std::uint8_t> find_float(double v) const noexcept;
    std::optional<std::uint8_t> find_int(std::int64_t v) const noexcept;

    // Offers a value to its cache: admitted when the rules allow it, the
    // cache is not full and the value is not there yet.
    void add_string(std::string_view utf8, std::uint64_t hash) {
        if (admits_string(utf8.size()) && string_count < kCacheCapacity) admit_string(utf8, hash);
    }
    void add_float(double v) {
        if (admits_float(v) && float_count < kCacheCapacity) admit_float(v);
    }
    void add_int(std::int64_t v) {
        if (admits_int(v) && int_count < kCacheCapacity) admit_int(v);
    }

    // The caches: index tables over the admitted keys, in admission order.
    IndexTable string_cache;
    FloatTable float_cache;
    IndexTable int_cache;
    std::uint64_t string_length_limit;
    double float_limit;
    // What the float writer's decimal test needs of float_limit, worked out
    // once per call rather than once per float: the largest magnitude that
    // the short test decides (float_limit capped below 2^32; below zero when
    // the decimal form is off), and for each number of places k the bound a
    // magnitude must stay under, float_limit / 10^k (no bound for k = 0).
    double short_decimal_max;
    double decimal_bound[kMaxDecimalPlaces + 1];
    std::uint32_t max_depth;
    std::uint8_t string_count = 0;
    std::uint8_t float_count = 0;
    std::uint8_t int_count = 0;

    // Long strings of one call share one compressor (set up on first use).
    codec::Compressor compressor;
    // The walk's look at pending signals.
    py::SignalCheck signals;
    // What each long string met so far became, for its repeats.
    CompressionMemo long_strings;

private:
    void admit_string(std::string_view utf8, std::uint64_t hash);
    void admit_float(double v);
    void admit_int(std::int64_t v);

    // Owned copies of the admitted keys, by index (the tables on the heap,
    // made with the first key).
    Text string_keys_;  // all admitted strings, back to back
    HeapTable<std::uint32_t, kCacheCapacity + 1> string_offsets_;
    HeapTable<std::int64_t, kCacheCapacity> int_keys_;
};

inline std::optional<std::uint8_t> Options::find_string(std::string_view utf8, std::uint64_t hash) const noexcept {
    if (string_count == 0 || utf8.size() > kCachedStringMax) return std::nullopt;
    return string_cache.find(hash, [&](std::uint8_t i) {
        const std::uint32_t* offsets = string_offsets_.made();
        std::size_t begin = offsets[i], end = offsets[i + 1];
        return end - begin == utf8.size() && same_bytes(string_keys_.data() + begin, utf8.data(), utf8.size());
    });
}

inline std::optional<std::uint8_t> Options::find_float(double v) const noexcept {
    if (float_count == 0) return std::nullopt;
    return float_cache.find(SafeFloat{v}.bits());
}

inline std::optional<std::uint8_t> Options::find_int(std::int64_t v) const noexcept {
    if (int_count == 0) return std::nullopt;
    return int_cache.find(mix64(static_cast<std::uint64_t>(v)),
                          [&](std::uint8_t i) { return int_keys_.made()[i] == v; });
}

// The state of one reading call (unpack, unpackf, explains, explain), made
// at its start and dropped at its end: the depth limit it passed, the three
// caches filled in stream order as the encoder filled its own, the signal
// counter and the memory budget of the call. The decoder keeps its string
// cache itself, where the literals lie; the explainer's texts may be gone
// by the time a reference comes, so string_cache holds copies of them.
struct DecodeOptions {
    explicit DecodeOptions(std::uint32_t max_depth);

    // Offers a value to its cache: admitted when the cache is not full and
    // the rules allow it. The first test is inline: most of a long stream
    // meets full caches.
    void add_string(std::string_view text);
    void add_int(std::int64_t v) {
        if (int_cache.size() < kCacheCapacity) admit_int(v);
    }
    void add_float(double v) {
        if (float_cache.size() < kCacheCapacity) admit_float(v);
    }

    // Entry by index, or nothing when that index was never given out.
    const Text* string_at(std::uint8_t i) const noexcept {
        return i < string_cache.size() ? &string_cache[i] : nullptr;
    }
    std::optional<double> float_at(std::uint8_t i) const noexcept {
        if (i < float_cache.size()) return float_cache[i];
        return std::nullopt;
    }
    std::optional<std::int64_t> int_at(std::uint8_t i) const noexcept {
        if (i < int_cache.size()) return int_cache[i];
        return std::nullopt;
    }

    Vec<Text> string_cache;
    Vec<double> float_cache;
    Vec<std::int64_t> int_cache;
    std::uint32_t max_depth;
    // The walk's look at pending signals (decoder and explainer).
    py::SignalCheck signals;
    // Reservations and inflated bytes of the whole call; the entry point
    // sizes it by the input.
    mem::CallBudget budget{0};
    // One decompressor and its output buffer for every compressed text of
    // the call: setting up the library state costs more than inflating a
    // short text.
    codec::Inflater inflater;
    ByteBuf inflated;

private:
    void admit_int(std::int64_t v);
    void admit_float(double v);
};

}  // namespace velmor
