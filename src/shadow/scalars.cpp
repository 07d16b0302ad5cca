// The explainer's scalar readers: varints, both float forms, a datetime's
// timestamp, bytes and strings. Each reads what its decoder twin reads and
// fails where it fails; the lines and the failure texts are its own.
#include <bit>

#include "codec/zlib.hpp"
#include "shadow/trace.hpp"
#include "text/utf8.hpp"

namespace velmor::shadow {

template <io::ByteWriter W>
Result<Read<std::uint64_t>> decode_varint(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(emit(w, "{}Parsing of a var_int started at offset {}\n", ind, offset));
    std::size_t p = offset;
    unsigned shift = 0;
    std::uint64_t value = 0;
    while (true) {
        VELMOR_SHADOW_TRY(emit(w, "{}Var_int parsing, offset {}\n", ind, p));
        if (p >= in.size()) return fail(failure("While parsing var_int - no data to read at offset {}\n", p));
        std::uint8_t b = in[p++];
        // The tenth byte is shifted by 63: only its lowest bit survives.
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            VELMOR_SHADOW_TRY(emit(w, "{}Var_int parsed {}, {} bytes read\n", ind, value, p - offset));
            return Read<std::uint64_t>{value, p - offset};
        }
        if (shift > 56) {
            return fail(failure("While parsing var_int - int is too long or data corrupted at offset: {}\n", p));
        }
        shift += 7;
    }
}

template <io::ByteWriter W>
Result<Read<double>> decode_float(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(emit(w, "{}Parsing of an 8-byte float started at offset {}\n", ind, offset));
    std::size_t left = offset < in.size() ? in.size() - offset : 0;
    if (left < 8) {
        return fail(failure("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", std::size_t{8},
                            left, offset));
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | in[offset + i];
    double v = std::bit_cast<double>(bits);
    VELMOR_SHADOW_TRY(emit(w, "{}An 8-byte float ({}) parsed; 8 bytes read\n", ind, v));
    return Read<double>{v, 8};
}

template <io::ByteWriter W>
Result<Read<double>> decode_optimized_float(Input in, std::size_t offset, std::uint8_t tag, W& w,
                                            std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(
        emit(w, "{}Parsing of an optimized float started; expecting an int at offset {}\n", ind, offset));
    auto m = decode_varint(in, offset, w, depth);
    if (!m) return fail(std::move(m.error()));
    const bool negative = tag >= kNegativeFloatBase;
    const unsigned k = tag - (negative ? kNegativeFloatBase : kPositiveFloatBase);
    // The decoder's arithmetic: the mantissa rounded to the nearest double,
    // then one division by the exact power of ten.
    double q = static_cast<double>(m->value);
    if (k > 0) {
        std::uint64_t scale = 1;
        for (unsigned i = 0; i < k; ++i) scale *= 10;
        q /= static_cast<double>(scale);
    }
    double v = negative ? -q : q;
    if (k == 0) {
        if (negative) VELMOR_SHADOW_TRY(emit(w, "{}Negative float without decimals parsed: {}\n", ind, v));
        else VELMOR_SHADOW_TRY(emit(w, "{}Positive float without decimals parsed: {}\n", ind, m->value));
    } else if (negative) {
        VELMOR_SHADOW_TRY(emit(w, "{}Negative float parsed: {}\n", ind, q));
    } else {
        VELMOR_SHADOW_TRY(emit(w, "{}Positive float parsed: {}\n", ind, q));
    }
    return Read<double>{v, m->n};
}

template <io::ByteWriter W>
Result<Read<double>> parse_float(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    auto item = decode(in, offset, opts, depth, w);
    if (!item) return fail(std::move(item.error()));
    if (item->value.kind != ParsedData::Kind::Float)
        return fail(failure("Unexpected type while parsing DateTime, expected Float\n"));
    return Read<double>{item->value.f, item->n};
}

template <io::ByteWriter W>
Result<Read<ParsedData>> decode_bytes(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(emit(w, "{}Expect bytes size, parse int at {}\n", ind, offset));
    auto n = decode_varint(in, offset, w, depth);
    if (!n) return fail(std::move(n.error()));
    VELMOR_SHADOW_TRY(emit(w, "{}Bytes block expect size {}\n", ind, n->value));
    std::size_t start = offset + n->n;
    std::size_t left = in.size() - start;
    // Compare with what is left, so no position past the end is ever formed.
    if (n->value > left) {
        return fail(failure("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", n->value, left,
                            start));
    }
    std::size_t len = static_cast<std::size_t>(n->value);
    std::string_view payload(reinterpret_cast<const char*>(in.data() + start), len);
    return Read<ParsedData>{ParsedData::make_bytes(payload), start + len};
}

template <io::ByteWriter W>
Result<Read<ParsedData>> decode_string(Input in, std::size_t offset, std::uint8_t tag, W& w, std::uint32_t depth,
                                       mem::CallBudget& budget) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(emit(w, "{}Parsing of a string started at offset {}\n", ind, offset));
    std::size_t start = offset, len = 0;
    if (tag == tag_byte(Variant::String) || tag == tag_byte(Variant::CompressedString)) {
        VELMOR_SHADOW_TRY(emit(w, "{}Expected integer (string size) at offset {}\n", ind, offset));
        auto n = decode_varint(in, offset, w, depth);
        if (!n) return fail(std::move(n.error()));
        VELMOR_SHADOW_TRY(emit(w, "{}Expected string size: {}\n", ind, n->value));
        start = offset + n->n;
        std::size_t left = in.size() - start;
        if (n->value > left) {
            return fail(failure("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", n->value,
                                left, start));
        }
        len = static_cast<std::size_t>(n->value);
    } else {
        len = tag - kShortStringBase;
        VELMOR_SHADOW_TRY(emit(
            w, "{}It is an optimized string, no need to parse its size; expected string size is {}\n", ind, len));
        std::size_t left = offset < in.size() ? in.size() - offset : 0;
        if (len > left) return fail(failure("Not enough bytes, need {}, but have only {} bytes left\n", len, left));
    }
    std::string_view text(reinterpret_cast<const char*>(in.data() + start), len);
    ByteBuf inflated;
    if (tag == tag_byte(Variant::CompressedString)) {
        VELMOR_SHADOW_TRY(emit(w, "{}It is compressed string, so decompress it...\n", ind));
        auto out = codec::decompress(text, budget);
        if (!out) return fail(std::move(out.error()));
        inflated = std::move(*out);
        text = inflated.view();
    }
    if (auto valid = text::scan_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !valid) {
        const text::Utf8Error& bad = valid.error();
        return fail(Error::unicode_decode(text, bad.valid_up_to, bad.end(text.size())));
    }
    return Read<ParsedData>{ParsedData::make_string(text), start + len};
}

#define VELMOR_INSTANTIATE(W)                                                                                   \
    template Result<Read<std::uint64_t>> decode_varint<W>(Input, std::size_t, W&, std::uint32_t);              \
    template Result<Read<double>> decode_float<W>(Input, std::size_t, W&, std::uint32_t);                      \
    template Result<Read<double>> decode_optimized_float<W>(Input, std::size_t, std::uint8_t, W&,              \
                                                            std::uint32_t);                                    \
    template Result<Read<double>> parse_float<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);       \
    template Result<Read<ParsedData>> decode_bytes<W>(Input, std::size_t, W&, std::uint32_t);                  \
    template Result<Read<ParsedData>> decode_string<W>(Input, std::size_t, std::uint8_t, W&, std::uint32_t,        \
                                                       mem::CallBudget&);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
