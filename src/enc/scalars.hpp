// The scalar writers: ints, floats, strings, bytes and varints. Each writer
// with a cache tries the one-byte forms first, then the cache, then offers
// the value to the cache, and only then writes the literal.
#pragma once

#include <bit>
#include <cmath>
#include <cstring>

#include "format/tags.hpp"
#include "enc/encode.hpp"
#include "text/float_text.hpp"

namespace velmor::enc {

namespace detail {

// The varint of v into p (room for 10 bytes); gives its length.
inline std::size_t put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
    std::size_t n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    p[n++] = static_cast<std::uint8_t>(v);
    return n;
}

// Copies a run of at most 16 bytes with a few fixed-size moves instead of a
// call of memcpy.
inline void copy_short(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// A tag followed by the varint of v: two writes, the tag first, which the
// writer takes as one run wherever they both fit its buffer.
template <io::ByteWriter W>
Status tag_varint(W& w, std::uint8_t tag, std::uint64_t v) {
    if (std::uint8_t* p = room(w, 11)) [[likely]] {
        p[0] = tag;
        w.commit(1 + put_varint(p + 1, v));
        return {};
    }
    std::uint8_t buf[11];
    buf[0] = tag;
    return w.write_tagged(buf, 1 + put_varint(buf + 1, v));
}

}  // namespace detail

template <io::ByteWriter W>
Status encode_varint(std::uint64_t v, W& w) {
    if (std::uint8_t* p = room(w, 10)) [[likely]] {
        w.commit(detail::put_varint(p, v));
        return {};
    }
    std::uint8_t buf[10];
    return w.write_all(buf, detail::put_varint(buf, v));
}

namespace detail {

// Tag of an int carried by the tag alone, or 0 when it has none.
constexpr std::uint8_t small_int_tag(std::int64_t v) noexcept {
    if (v >= 1 && v <= kOptimizedIntMax) return static_cast<std::uint8_t>(kOptimizedIntBase + v);
    switch (v) {
    case 0: return tag_byte(Variant::IntZero);
    case 15: return tag_byte(Variant::OptimizedInt15);
    case 20: return tag_byte(Variant::OptimizedInt20);
    case 24: return tag_byte(Variant::OptimizedInt24);
    case 50: return tag_byte(Variant::OptimizedInt50);
    case 100: return tag_byte(Variant::OptimizedInt100);
    case 1000: return tag_byte(Variant::OptimizedInt1000);
    default: return 0;
    }
}

// A cache reference: its tag, then its index byte.
template <io::ByteWriter W>
Status cache_ref(W& w, Variant tag, std::uint8_t index) {
    if (std::uint8_t* p = room(w, 2)) [[likely]] {
        p[0] = tag_byte(tag);
        p[1] = index;
        w.commit(2);
        return {};
    }
    const std::uint8_t ref[2] = {tag_byte(tag), index};
    return w.write_tagged(ref, 2);
}

constexpr double kTwo64 = 18446744073709551616.0;

// The decimal form of a = |v| with k places, when one reads back exactly;
// the mantissa, or nothing when the full form must be written.
inline std::optional<std::uint64_t> decimal_mantissa(double a, std::size_t k, double float_limit) noexcept {
    double m;
    if (k == 0) {
        m = std::trunc(a);
    } else {
        if (!(a < float_limit / kPow10[k])) return std::nullopt;
        m = std::round(a * kPow10[k]);  // halves away from zero
    }
    if (!(m < kTwo64)) return std::nullopt;  // +inf or beyond the varint
    std::uint64_t mant = static_cast<std::uint64_t>(m);
    // Large limits let values through whose mantissa no longer carries
    // their digits; such a value must keep its full form to read back.
    double back = decimal_magnitude(mant, static_cast<unsigned>(k));
    if (back != a) return std::nullopt;
    return mant;
}

// Most bytes one float takes: a tag and a varint of up to ten bytes.
inline constexpr std::size_t kMaxFloatBytes = 11;

// The writers below put a float's form at p, which has room for
// kMaxFloatBytes, and give the end of what they wrote. They write into plain
// memory and run no Python code, so a run of floats can share one room.

// The full form: the tag, then the bit pattern, most significant byte first.
inline std::uint8_t* put_full_float(double v, std::uint8_t* p) noexcept {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    p[0] = tag_byte(Variant::Float);
    std::memcpy(p + 1, &bits, 8);
    return p + 9;
}

// The form of every non-zero float that put_float_form's short test turns
// away: a NaN, an infinity, a magnitude above float_limit, one of 2^32 or
// more, and, where float_limit is not greater than 0 (0 or NaN), every float
// but a zero. Only a finite magnitude from 2^32 up to float_limit can take
// the decimal form, when it reads back; all others take the full form. Its
// places take the digits of the float, so it is kept out of line.
[[gnu::noinline]] inline std::uint8_t* put_large_float(double v, std::uint8_t* p, double float_limit) noexcept {
    const double a = std::fabs(v);
    if (float_limit > 0.0 && a <= float_limit) {  // false for a NaN value or limit
        std::size_t k = text::dec_places(a);
        if (k <= kMaxDecimalPlaces) {
            if (auto m = decimal_mantissa(a, k, float_limit)) {
                p[0] = decimal_float_tag(v < 0, static_cast<unsigned>(k));
                return p + 1 + put_varint(p + 1, *m);
            }
        }
    }
    return put_full_float(v, p);
}

// The form of a non-zero v once its cache step is done.
[[gnu::always_inline]] inline std::uint8_t* put_float_form(double v, std::uint8_t* p, const Options& opts) noexcept {
    const double a = std::fabs(v);
    if (a <= opts.short_decimal_max) {  // 0 < limit, a <= limit and a < 2^32; false for a NaN value
        // Places and mantissa in one step: the same decisions as put_large_float's.
        std::uint64_t m;
        int k = text::short_decimal(a, m);
        if (k >= 0 && a < opts.decimal_bound[k]) {
            p[0] = decimal_float_tag(v < 0, static_cast<unsigned>(k));
            return p + 1 + put_varint(p + 1, m);
        }
        return put_full_float(v, p);
    }
    return put_large_float(v, p, opts.float_limit);
}

// A zero (its own tag; the cache never sees it), or a NaN or an infinity
// (never looked up nor offered).
[[gnu::noinline]] inline std::uint8_t* put_zero_or_nonfinite(double v, std::uint8_t* p, const Options& opts) noexcept {
    if (v == 0.0) {
        p[0] = tag_byte(Variant::FloatZero);
        return p + 1;
    }
    return put_float_form(v, p, opts);
}

// A float missed by a cache with room left: offered to it on the way.
[[gnu::noinline]] inline std::uint8_t* put_offered_float(double v, std::uint8_t* p, Options& opts) {
    opts.add_float(v);
    return put_float_form(v, p, opts);
}

// Neither a zero nor a NaN nor an infinity, in one test of the bit pattern
// without its sign: not 0 and at most the largest finite one.
inline bool nonzero_finite(double v) noexcept {
    const std::uint64_t twice = std::bit_cast<std::uint64_t>(v) << 1;
    return twice - 1 < 0xFFDFFFFFFFFFFFFEull;
}

// The float v in the form it takes, its cache step included. The rare cases
// are out of line and reached by tail calls, which keeps the common path
// (a non-zero finite float once the cache is full) short.
inline std::uint8_t* put_float(double v, std::uint8_t* p, Options& opts) {
    if (!nonzero_finite(v)) [[unlikely]]
        return put_zero_or_nonfinite(v, p, opts);
    if (auto hit = opts.find_float(v)) {
        p[0] = tag_byte(Variant::CachedFloat);
        p[1] = *hit;
        return p + 2;
    }
    if (opts.float_count < kCacheCapacity) return put_offered_float(v, p, opts);
    return put_float_form(v, p, opts);
}

}  // namespace detail

template <io::ByteWriter W>
Status encode_int(std::int64_t v, W& w, Options& opts) {
    if (std::uint8_t t = detail::small_int_tag(v)) return put_tag(w, t);
    if (admits_int(v)) {
        if (auto hit = opts.find_int(v)) return detail::cache_ref(w, Variant::CachedInt, *hit);
        opts.add_int(v);
    }
    if (v > 0) return detail::tag_varint(w, tag_byte(Variant::PositiveInt), static_cast<std::uint64_t>(v));
    return detail::tag_varint(w, tag_byte(Variant::NegativeInt), 0 - static_cast<std::uint64_t>(v));
}

namespace detail {

// The value of an exact int read off its digits, where it has at most three
// and fits 63 bits; false where the interpreter must convert it (and raise
// for what does not fit 64 bits). The digit layout is CPython's up to 3.11.
[[gnu::always_inline]] inline bool int_from_digits(PyObject* value, std::int64_t& out) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    const Py_ssize_t size = Py_SIZE(value);
    const digit* d = reinterpret_cast<PyLongObject*>(value)->ob_digit;
    std::int64_t mag;
    if (size >= -2 && size <= 2) {  // below 2^60, most ints
        mag = 0;
        if (size == 1 || size == -1) mag = static_cast<std::int64_t>(d[0]);
        else if (size != 0) mag = static_cast<std::int64_t>(d[0]) | (static_cast<std::int64_t>(d[1]) << PyLong_SHIFT);
    } else {
        // Three digits: below 2^63 where the top one is below 2^3.
        static_assert(2 * PyLong_SHIFT < 63);
        if ((size != 3 && size != -3) || std::uint64_t{d[2]} >> (63 - 2 * PyLong_SHIFT)) return false;
        mag = static_cast<std::int64_t>(d[0]) | (static_cast<std::int64_t>(d[1]) << PyLong_SHIFT) |
              (static_cast<std::int64_t>(d[2]) << (2 * PyLong_SHIFT));
    }
    out = size < 0 ? -mag : mag;
    return true;
#else
    (void)value;
    (void)out;
    return false;
#endif
}

}  // namespace detail

// An exact int object: most are read off their digits, the rest through the
// interpreter.
template <io::ByteWriter W>
[[gnu::always_inline]] inline Status encode_exact_int(PyObject* value, W& w, Options& opts) {
    std::int64_t v;
    if (detail::int_from_digits(value, v)) return encode_int(v, w, opts);
    long long big = PyLong_AsLongLong(value);
    if (big == -1 && PyErr_Occurred()) return fail(Error::fetch());
    if (big == INT64_MIN) return fail(Error::overflow_error("[MIN] Integer is out of bounds"));
    return encode_int(big, w, opts);
}

template <io::ByteWriter W>
Status encode_float(double v, W& w, Options& opts) {
    if (std::uint8_t* p = room(w, detail::kMaxFloatBytes)) [[likely]] {
        w.commit(static_cast<std::size_t>(detail::put_float(v, p, opts) - p));
        return {};
    }
    // Staged: a lone tag byte goes as one, a longer form as one run.
    std::uint8_t buf[detail::kMaxFloatBytes];
    const auto n = static_cast<std::size_t>(detail::put_float(v, buf, opts) - buf);
    return n == 1 ? w.write_byte(buf[0]) : w.write_tagged(buf, n);
}

namespace detail {

// The compressed form of a long string, when it is the one to write: true
// once it is written, false when the plain form follows. Kept out of line:
// it costs a compression (or a copy) anyway, and the short forms stay small.
template <io::ByteWriter W>
[[gnu::noinline]] Result<bool> try_compressed(std::string_view s, W& w, Options& opts, PyObject* str) {
    const std::size_t n = s.size();
    // Compression is a function of the bytes alone: a repeat takes the
    // form its first occurrence took.
    std::uint64_t key = 0;
    if (str) {
        Py_hash_t ph = PyObject_Hash(str);  // kept on the str once computed
        if (ph == -1) {
            PyErr_Clear();
            str = nullptr;
        } else {
            key = static_cast<std::uint64_t>(ph);
        }
    }
    std::optional<std::string_view> stream;
    if (auto seen = str ? opts.long_strings.find(str, s, key) : std::nullopt) {
        if (seen->compressed) stream = seen->bytes;
    } else {
        auto c = opts.compressor.compress(s);
        if (!c) throw_internal_error("compressing a string failed: " + c.error().message());
        if (c->size() < n + 3) stream = *c;
        if (str) opts.long_strings.add(str, s, key, stream);
    }
    if (stream) {
        VELMOR_TRY(put_tag(w, tag_byte(Variant::CompressedString)));
        VELMOR_TRY(encode_varint(stream->size(), w));
        VELMOR_TRY(w.write_all(reinterpret_cast<const std::uint8_t*>(stream->data()), stream->size()));
        return true;
    }
    return false;
}

}  // namespace detail

template <io::ByteWriter W>
Status encode_string(std::string_view s, std::uint64_t h, W& w, Options& opts, PyObject* str) {
    const std::size_t n = s.size();
    if (n == 0) return put_tag(w, tag_byte(Variant::EmptyString));
    if (admits_string(n)) {
        if (auto hit = opts.find_string(s, h)) return detail::cache_ref(w, Variant::CachedString, *hit);
        opts.add_string(s, h);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    if (n <= kOptimizedStringMax) {
        if (std::uint8_t* p = room(w, 1 + kOptimizedStringMax)) [[likely]] {
            p[0] = static_cast<std::uint8_t>(kOptimizedStringBase + n);
            detail::copy_short(p + 1, bytes, n);
            w.commit(1 + n);
            return {};
        }
        VELMOR_TRY(put_tag(w, static_cast<std::uint8_t>(kOptimizedStringBase + n)));
        return w.write_all(bytes, n);
    }
    if (opts.string_length_limit != 0 && n > opts.string_length_limit) {
        const bool written = VELMOR_TRY(detail::try_compressed(s, w, opts, str));
        if (written) return {};
    }
    VELMOR_TRY(detail::tag_varint(w, tag_byte(Variant::String), n));
    return w.write_all(bytes, n);
}

template <io::ByteWriter W>
Status encode_bytes(std::string_view b, W& w) {
    if (b.empty()) return put_tag(w, tag_byte(Variant::EmptyBytes));
    VELMOR_TRY(put_tag(w, tag_byte(Variant::Bytes)));
    VELMOR_TRY(encode_varint(b.size(), w));
    return w.write_all(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}


}  // namespace velmor::enc
