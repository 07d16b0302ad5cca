// The explainer's scalar readers: varints, both float forms, a datetime's
// timestamp, bytes and strings. Each reads through the decoder's primitives,
// so it reads what its decoder twin reads and fails where it fails; the
// lines and the failure texts are its own.
#include "dec/primitives.hpp"
#include "shadow/trace.hpp"
#include "text/utf8.hpp"

namespace velmor::shadow {

namespace {

// A payload that asks for more bytes than the input has left at `offset`.
Error short_payload(const dec::Shortfall& s, std::size_t offset) {
    // The offset is where the payload starts. For example, a length of 10 at offset 7 with 4 bytes
    // left reads "need 10, but have only 4 bytes left at offset 7".
    return failure("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", s.need, s.left, offset);
}

}  // namespace

template <io::ByteWriter W>
Result<Read<std::uint64_t>> explain_varint(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}Parsing of a var_int started at offset {}\n", ind, offset));
    const auto v = dec::read_varint(in, offset);
    // One line for every byte looked at: the varint's own, and on a cut the
    // missing byte's.
    const std::size_t last = v ? offset + v->read - 1
                             : v.error().kind == dec::VarintFault::Cut ? v.error().offset
                                                                       : v.error().offset - 1;
    // A 3-byte varint at offset 5 gives last 7, so the lines name 5, 6 and 7. A cut at offset 9
    // also names 9, the missing byte, and a too-long fault at 15 stops at 14.
    for (std::size_t p = offset; p <= last; ++p) VELMOR_TRY(emit(w, "{}Var_int parsing, offset {}\n", ind, p));
    // Both faults fail only after the per-byte lines are written; the failure itself writes no
    // line.
    if (!v) {
        if (v.error().kind == dec::VarintFault::Cut)
            return fail(failure("While parsing var_int - no data to read at offset {}\n", v.error().offset));
        return fail(
            failure("While parsing var_int - int is too long or data corrupted at offset: {}\n", v.error().offset));
    }
    VELMOR_TRY(emit(w, "{}Var_int parsed {}, {} bytes read\n", ind, v->value, v->read));
    return Read<std::uint64_t>{v->value, offset + v->read};
}

template <io::ByteWriter W>
Result<Read<double>> explain_float(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}Parsing of an 8-byte float started at offset {}\n", ind, offset));
    const auto v = dec::read_float(in, offset);
    // A short input fails before any value line, naming the offset where the eight bytes should
    // start.
    if (!v) return fail(short_payload(v.error(), offset));
    VELMOR_TRY(emit(w, "{}An 8-byte float ({}) parsed; 8 bytes read\n", ind, *v));
    return Read<double>{*v, offset + 8};
}

template <io::ByteWriter W>
Result<Read<double>> explain_optimized_float(Input in, std::size_t offset, std::uint8_t tag, W& w,
                                            std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_TRY(
        emit(w, "{}Parsing of an optimized float started; expecting an int at offset {}\n", ind, offset));
    auto m = VELMOR_TRY(explain_varint(in, offset, w, depth));
    // The tag alone gives the sign and the number of decimal places, and the varint gives the
    // digits.
    const DecimalTag form = decimal_tag(tag);
    const double q = decimal_magnitude(m.value, form.places);
    const double v = form.negative ? -q : q;
    // With no places, the positive line prints the varint as an integer and the negative line
    // prints the signed double. The decimal lines print q, leaving the sign to the line's wording.
    if (form.places == 0) {
        if (form.negative) VELMOR_TRY(emit(w, "{}Negative float without decimals parsed: {}\n", ind, v));
        else VELMOR_TRY(emit(w, "{}Positive float without decimals parsed: {}\n", ind, m.value));
    } else if (form.negative) {
        VELMOR_TRY(emit(w, "{}Negative float parsed: {}\n", ind, q));
    } else {
        VELMOR_TRY(emit(w, "{}Positive float parsed: {}\n", ind, q));
    }
    // Only the returned value carries the sign, and the caller offers that value to the float
    // cache.
    return Read<double>{v, m.end};
}

template <io::ByteWriter W>
Result<Read<double>> parse_float(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    // The timestamp is a whole value read at the caller's depth, so its banner, lines and any
    // cache offer come before the kind check.
    auto item = VELMOR_TRY(explain_value(in, offset, opts, depth, w));
    // Any kind but Float fails, with the DateTime wording for all three datetime forms.
    if (item.value.kind != Value::Kind::Float)
        return fail(failure("Unexpected type while parsing DateTime, expected Float\n"));
    return Read<double>{item.value.f, item.end};
}

template <io::ByteWriter W>
Result<Read<Value>> explain_bytes(Input in, std::size_t offset, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}Expect bytes size, parse int at {}\n", ind, offset));
    auto n = VELMOR_TRY(explain_varint(in, offset, w, depth));
    VELMOR_TRY(emit(w, "{}Bytes block expect size {}\n", ind, n.value));
    const std::size_t start = n.end;
    // The length is checked against what is left before its cast to size_t, so a length beyond the
    // input never reaches the view.
    if (auto s = dec::shortfall(in, start, n.value)) return fail(short_payload(*s, start));
    std::size_t len = static_cast<std::size_t>(n.value);
    // The payload is a view of the input, not a copy; only its length is printed, by the
    // dispatcher.
    std::string_view payload(reinterpret_cast<const char*>(in.data() + start), len);
    return Read<Value>{{.kind = Value::Kind::Bytes, .text = payload}, start + len};
}

template <io::ByteWriter W>
Result<Read<Value>> explain_string(Input in, std::size_t offset, std::uint8_t tag, W& w, std::uint32_t depth,
                                  DecodeOptions& opts) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}Parsing of a string started at offset {}\n", ind, offset));
    std::size_t start = offset, len = 0;
    // These two tags carry the size as a varint; every other string tag carries it in the tag
    // itself.
    if (tag == tag_byte(Variant::String) || tag == tag_byte(Variant::CompressedString)) {
        VELMOR_TRY(emit(w, "{}Expected integer (string size) at offset {}\n", ind, offset));
        auto n = VELMOR_TRY(explain_varint(in, offset, w, depth));
        VELMOR_TRY(emit(w, "{}Expected string size: {}\n", ind, n.value));
        start = n.end;
        if (auto s = dec::shortfall(in, start, n.value)) return fail(short_payload(*s, start));
        len = static_cast<std::size_t>(n.value);
    } else {
        // The size is the tag's distance from kOptimizedStringBase, so a tag three above it means
        // a three-byte string starting at offset.
        len = tag - kOptimizedStringBase;
        VELMOR_TRY(emit(
            w, "{}It is an optimized string, no need to parse its size; expected string size is {}\n", ind, len));
        // Unlike short_payload, this failure text names no offset.
        if (auto s = dec::shortfall(in, start, len))
            return fail(failure("Not enough bytes, need {}, but have only {} bytes left\n", len, s->left));
    }
    std::string_view text(reinterpret_cast<const char*>(in.data() + start), len);
    if (tag == tag_byte(Variant::CompressedString)) {
        VELMOR_TRY(emit(w, "{}It is compressed string, so decompress it...\n", ind));
        // Inflating replaces the view with the decompressed text, while the end below still counts
        // the stored bytes.
        text = VELMOR_TRY(dec::inflate(opts, text));
    }
    // The check runs on the final text, after inflating, and reports the valid prefix and the end
    // of the bad sequence.
    if (auto valid = text::scan_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !valid) {
        const text::Utf8Error& bad = valid.error();
        return fail(Error::unicode_decode(text, bad.valid_up_to, bad.end(text.size())));
    }
    // The end is start + len, past the stored payload, whatever the inflated size.
    return Read<Value>{{.kind = Value::Kind::String, .text = text}, start + len};
}

// Explicit instantiation for each writer, since these bodies exist only in this file.
#define VELMOR_INSTANTIATE(W)                                                                            \
    template Result<Read<std::uint64_t>> explain_varint<W>(Input, std::size_t, W&, std::uint32_t);        \
    template Result<Read<double>> explain_float<W>(Input, std::size_t, W&, std::uint32_t);                \
    template Result<Read<double>> explain_optimized_float<W>(Input, std::size_t, std::uint8_t, W&,        \
                                                            std::uint32_t);                              \
    template Result<Read<double>> parse_float<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&); \
    template Result<Read<Value>> explain_bytes<W>(Input, std::size_t, W&, std::uint32_t);                 \
    template Result<Read<Value>> explain_string<W>(Input, std::size_t, std::uint8_t, W&, std::uint32_t,   \
                                                       DecodeOptions&);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
