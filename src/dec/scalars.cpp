// The scalar readers: varints, floats, tag integers, bytes, strings, the
// cache references and a datetime's items.
#include <bit>
#include <cstring>
#include <string>

#include "format/tags.hpp"
#include "dec/decode.hpp"
#include "text/utf8.hpp"

namespace velmor::dec {

[[gnu::cold, gnu::noinline]] Error nothing_to_read(std::size_t offset) {
    return Error::value_error("[END] Nothing to read at offset: " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] Error int_too_long(std::size_t offset) {
    return Error::value_error("[END] Int is too long or data corrupted, offset: " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] Error float_short(std::size_t left, std::size_t offset) {
    return Error::value_error("[FLOAT] Not enough bytes, need 8, but have only " + std::to_string(left) +
                              " bytes left at offset " + std::to_string(offset));
}

Result<std::int64_t> decode_int_value(std::uint8_t tag, std::uint64_t magnitude, std::size_t tag_offset) {
    constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
    if (tag == tag_byte(Variant::PositiveInt)) {
        if (magnitude <= kMaxPositive) return static_cast<std::int64_t>(magnitude);
        return fail(Error::value_error("[INT] Integer is out of bounds: " + std::to_string(magnitude) +
                                       " at offset " + std::to_string(tag_offset)));
    }
    if (magnitude <= kMaxPositive + 1) return static_cast<std::int64_t>(0 - magnitude);
    return fail(Error::value_error("[INT] Integer is out of bounds: -" + std::to_string(magnitude) + " at offset " +
                                   std::to_string(tag_offset)));
}

}  // namespace velmor::dec

namespace velmor::dec {

namespace {

// The text flags of a validated text: kAscii or the kWidth flag of its
// widest character, so that the conversion can build the str directly.
constexpr std::uint8_t text_flags(text::Utf8Width w) noexcept {
    switch (w) {
    case text::Utf8Width::Ascii: return ParsedData::kAscii;
    case text::Utf8Width::Latin1: return ParsedData::kWidth1;
    case text::Utf8Width::Bmp: return ParsedData::kWidth2;
    case text::Utf8Width::Astral: return ParsedData::kWidth4;
    }
    return 0;
}

// Where a payload's bytes live for the tree: in the input itself, or in an
// arena copy when the input may go away before the conversion.
const char* place(Decoder& d, std::size_t start, std::size_t n) {
    const char* src = reinterpret_cast<const char*>(d.input.data()) + start;
    if (!d.copy_payloads || n == 0) return src;
    char* dst = d.arena.bytes(n);
    std::memcpy(dst, src, n);
    return dst;
}

[[gnu::cold, gnu::noinline]] Error string_short(std::size_t need, std::size_t left, std::size_t at) {
    return Error::value_error("[STRING] Not enough bytes, need " + std::to_string(need) + ", but have only " +
                              std::to_string(left) + " bytes left at offset " + std::to_string(at));
}

}  // namespace

Result<std::size_t> decode_bytes(Decoder& d, std::size_t offset, ParsedData& out) {
    auto v = decode_varint(d.input, offset);
    if (!v) return fail(std::move(v.error()));
    std::size_t start = offset + v->read;
    std::size_t left = d.input.size() - start;
    if (v->value > left) {
        return fail(Error::value_error("[BYTES] Not enough bytes, need " + std::to_string(v->value) +
                                       ", but have only " + std::to_string(left) + " bytes left at offset " +
                                       std::to_string(start)));
    }
    std::size_t n = static_cast<std::size_t>(v->value);
    out.kind = ParsedData::Kind::Bytes;
    out.ptr = place(d, start, n);
    out.len = n;
    return start + n;
}

Result<std::size_t> decode_string(Decoder& d, std::size_t offset, std::uint8_t tag, ParsedData& out) {
    const std::size_t size = d.input.size();
    std::size_t start, n;
    if (tag == tag_byte(Variant::String) || tag == tag_byte(Variant::CompressedString)) {
        auto v = decode_varint(d.input, offset);
        if (!v) return fail(std::move(v.error()));
        start = offset + v->read;
        std::size_t left = size - start;
        if (v->value > left) return fail(string_short(v->value, left, start));
        n = static_cast<std::size_t>(v->value);
    } else {
        n = tag - kShortStringBase;
        start = offset;
        if (n > size - offset) {
            return fail(Error::value_error("[STRING] Not enough bytes, need " + std::to_string(n) +
                                           ", but have only " + std::to_string(size - offset) + " bytes left"));
        }
    }
    const std::size_t end = start + n;

    const char* text;
    std::size_t len;
    const char* key = nullptr;  // a compressed text's stream, to remember it by
    if (tag == tag_byte(Variant::CompressedString)) {
        if (n) {
            const char* raw = reinterpret_cast<const char*>(d.input.data()) + start;
            if (const Decoder::Inflated* seen = d.inflated.find(raw, n)) {
                out.kind = ParsedData::Kind::String;
                out.ptr = seen->text;
                out.len = seen->len;
                out.flags = seen->text_flags;
                return end;
            }
        }
        // The library reads its input from a copy when the input is a
        // mapping, so that nothing but our own copying touches it.
        const char* src = place(d, start, n);
        if (auto s = d.inflater.run(std::string_view(src, n), d.scratch, d.options.budget); !s) return fail(std::move(s.error()));
        len = d.scratch.size();
        char* copy = len ? d.arena.bytes(len) : nullptr;
        if (len) std::memcpy(copy, d.scratch.data(), len);
        text = len ? copy : "";
        key = src;
    } else {
        text = place(d, start, n);
        len = n;
    }

    d.options.signals.charge(len);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    auto width = text::scan_utf8(bytes, len);
    if (!width) {
        const text::Utf8Error& bad = width.error();
        return fail(Error::unicode_decode(std::string_view(text, len), bad.valid_up_to, bad.end(len)));
    }
    const std::uint8_t flags = text_flags(*width);
    // The key outlives the call's tree: it is in the input, or in a copy
    // placed in the arena.
    if (key && n) d.inflated.add(Decoder::Inflated{key, n, text, len, flags});
    out.kind = ParsedData::Kind::String;
    out.ptr = text;
    out.len = len;
    out.flags = flags;
    return end;
}

namespace {

// The index byte of a cache reference, or nothing when the input ends.
inline bool index_at(const Decoder& d, std::size_t offset, std::uint8_t& index) noexcept {
    if (offset >= d.input.size()) return false;
    index = d.input[offset];
    return true;
}

[[gnu::cold, gnu::noinline]] Error no_index(const char* what, std::size_t offset) {
    return Error::value_error(std::string("[CACHE] No ") + what + " cache index at offset " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] Error nothing_at(const char* what, std::uint8_t index) {
    return Error::value_error(std::string("[CACHE] Unexpected ") + what + " cache fail: nothing at index " +
                              std::to_string(index));
}

}  // namespace

Result<std::size_t> decode_cached_string(Decoder& d, std::size_t offset, ParsedData& out) {
    std::uint8_t index;
    if (!index_at(d, offset, index)) return fail(no_index("string", offset));
    if (!d.options.string_at(index)) return fail(nothing_at("string", index));
    const Decoder::CachedText& t = d.strings[index];
    out.kind = ParsedData::Kind::String;
    out.ptr = t.ptr;
    out.len = t.len;
    out.flags = static_cast<std::uint8_t>(t.text_flags | ParsedData::kCached);
    out.cache_index = index;
    return offset + 1;
}

Result<std::size_t> decode_cached_float(Decoder& d, std::size_t offset, ParsedData& out) {
    std::uint8_t index;
    if (!index_at(d, offset, index)) return fail(no_index("float", offset));
    auto v = d.options.float_at(index);
    if (!v) return fail(nothing_at("float", index));
    out.kind = ParsedData::Kind::Float;
    out.f = *v;
    return offset + 1;
}

Result<std::size_t> decode_cached_int(Decoder& d, std::size_t offset, ParsedData& out) {
    std::uint8_t index;
    if (!index_at(d, offset, index)) return fail(no_index("integer", offset));
    auto v = d.options.int_at(index);
    if (!v) return fail(nothing_at("integer", index));
    out.kind = ParsedData::Kind::Int;
    out.i = *v;
    return offset + 1;
}

namespace {

[[gnu::cold, gnu::noinline]] Error unexpected_type(const char* what, const char* expected) {
    return Error::value_error(std::string("Unexpected type while parsing ") + what + ", expected " + expected);
}

}  // namespace

Result<Timestamp> parse_float(Decoder& d, std::size_t offset, std::uint32_t depth) {
    ParsedData item;
    auto end = decode(d, offset, depth, item);
    if (!end) return fail(std::move(end.error()));
    if (item.kind != ParsedData::Kind::Float) return fail(unexpected_type("DateTime", "Float"));
    return Timestamp{item.f, *end};
}

Result<std::size_t> decode_datetime(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                    ParsedData& out) {
    auto ts = parse_float(d, offset + 1, depth);
    if (!ts) return fail(std::move(ts.error()));
    if (tag == tag_byte(Variant::DateTime)) {
        out.kind = ParsedData::Kind::DateTime;
        out.f = ts->value;
        return ts->end;
    }
    ParsedData second;
    auto end = decode(d, ts->end, depth, second);
    if (!end) return fail(std::move(end.error()));
    if (tag == tag_byte(Variant::DateTimeOffset)) {
        if (second.kind != ParsedData::Kind::Int) return fail(unexpected_type("DateTime", "Int"));
        out.kind = ParsedData::Kind::DateTimeOffset;
        out.f = ts->value;
        out.i = second.i;
        return *end;
    }
    if (second.kind != ParsedData::Kind::String) return fail(unexpected_type("DateTimeIana", "String"));
    d.has_zone_key = true;
    out.kind = ParsedData::Kind::DateTimeIana;
    out.f = ts->value;
    out.ptr = second.ptr;
    out.len = second.len;
    out.flags = second.flags;
    out.cache_index = second.cache_index;
    return *end;
}

}  // namespace velmor::dec
