// The scalar readers: varints, floats, tag integers, bytes, strings, the
// cache references and a datetime's items.
#include <bit>
#include <cstring>
#include <string>

#include "codec/zlib.hpp"
#include "format/tags.hpp"
#include "dec/decode.hpp"
#include "dec/str_objects.hpp"
#include "py/datetime.hpp"
#include "text/utf8.hpp"

namespace velmor::dec {

[[gnu::cold, gnu::noinline]] Error varint_error(VarintFault fault) {
    if (fault.kind == VarintFault::Cut)
        return Error::value_error("[END] Nothing to read at offset: " + std::to_string(fault.offset));
    return Error::value_error("[END] Int is too long or data corrupted, offset: " + std::to_string(fault.offset));
}

Result<Varint> decode_long_varint(Input in, std::size_t offset) {
    auto v = read_varint(in, offset);
    if (!v) [[unlikely]] return fail(varint_error(v.error()));
    return *v;
}

[[gnu::cold, gnu::noinline]] Error float_short(Shortfall s, std::size_t offset) {
    return Error::value_error("[FLOAT] Not enough bytes, need 8, but have only " + std::to_string(s.left) +
                              " bytes left at offset " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] static Error int_out_of_bounds(std::uint8_t tag, std::uint64_t magnitude,
                                                            std::size_t tag_offset) {
    const char* sign = tag == tag_byte(Variant::PositiveInt) ? "" : "-";
    return Error::value_error("[INT] Integer is out of bounds: " + std::string(sign) + std::to_string(magnitude) +
                              " at offset " + std::to_string(tag_offset));
}

Result<std::int64_t> decode_int_value(std::uint8_t tag, std::uint64_t magnitude, std::size_t tag_offset) {
    if (auto v = int_value(tag, magnitude)) return *v;
    return fail(int_out_of_bounds(tag, magnitude, tag_offset));
}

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

// "[BYTES] ..." or "[STRING] ...": a payload longer than the bytes left.
[[gnu::cold, gnu::noinline]] Error payload_short(const char* what, Shortfall s, std::size_t at) {
    return Error::value_error(std::string("[") + what + "] Not enough bytes, need " + std::to_string(s.need) +
                              ", but have only " + std::to_string(s.left) + " bytes left at offset " +
                              std::to_string(at));
}

[[gnu::cold, gnu::noinline]] Error short_string_short(Shortfall s) {
    return Error::value_error("[STRING] Not enough bytes, need " + std::to_string(s.need) + ", but have only " +
                              std::to_string(s.left) + " bytes left");
}

}  // namespace

namespace {

std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The high and low halves of the full product, folded: one multiplication
// mixes sixteen bytes.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

std::uint64_t Decoder::InflatedMemo::hash(const char* p, std::size_t n) noexcept {
    constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xbf58476d1ce4e5b9ull, k2 = 0x94d049bb133111ebull,
                            k3 = 0xa0761d6478bd642full;
    // Four lanes over 64-byte blocks, then the last 64 bytes (overlapping the
    // blocks), or the whole key zero-padded when it is shorter.
    std::uint64_t a = n ^ k0, b = k1, c = k2, e = k3;
    auto block = [&](const char* q) {
        a = fold_mul(load64(q) ^ k1, load64(q + 8) ^ a);
        b = fold_mul(load64(q + 16) ^ k2, load64(q + 24) ^ b);
        c = fold_mul(load64(q + 32) ^ k3, load64(q + 40) ^ c);
        e = fold_mul(load64(q + 48) ^ k0, load64(q + 56) ^ e);
    };
    if (n >= 64) {
        for (std::size_t i = 0; i + 64 < n; i += 64) block(p + i);
        block(p + n - 64);
    } else {
        char pad[64] = {};
        std::memcpy(pad, p, n);
        block(pad);
    }
    return fold_mul(a ^ c ^ k3, b ^ e ^ (n * k0));
}

Result<std::size_t> decode_bytes(Decoder& d, std::size_t offset, ParsedData& out) {
    auto v = VELMOR_TRY(decode_varint(d.input, offset));
    std::size_t start = offset + v.read;
    if (auto s = shortfall(d.input, start, v.value)) [[unlikely]] return fail(payload_short("BYTES", *s, start));
    std::size_t n = static_cast<std::size_t>(v.value);
    out.kind = ParsedData::Kind::Bytes;
    out.ptr = place(d, start, n);
    out.len = n;
    return start + n;
}

namespace {

// The text flags of `n` validated bytes at `text`, or the UnicodeDecodeError
// of the first bad sequence.
Result<std::uint8_t> checked_text(const char* text, std::size_t n) {
    auto width = text::scan_utf8(reinterpret_cast<const std::uint8_t*>(text), n);
    if (!width) [[unlikely]] {
        const text::Utf8Error& bad = width.error();
        return fail(Error::unicode_decode(std::string_view(text, n), bad.valid_up_to, bad.end(n)));
    }
    return text_flags(*width);
}

void text_node(ParsedData& out, const char* text, std::size_t len, std::uint8_t flags) noexcept {
    out.kind = ParsedData::Kind::String;
    out.ptr = text;
    out.len = len;
    out.flags = flags;
}

// The str of a compressed text, into `out` as an Object node (its text
// flags kept beside kOwned).
void str_node(ParsedData& out, py::Ref s, std::uint8_t flags) {
    out = ParsedData::make_object(std::move(s));
    out.flags |= flags;
}

// The `n` compressed bytes at `start`. A text that the string cache will
// admit stays a text of the tree, copied into the arena (a call admits at
// most 255 short ones). Any other becomes its str at once, made from the
// inflater's buffer: its bytes are then held by the str alone, the buffer
// being reused for the next text. A repeat of a text inflated before is
// copied from what the memo kept of it, the text or the str.
Status decode_compressed(Decoder& d, std::size_t start, std::size_t n, ParsedData& out) {
    const char* raw = reinterpret_cast<const char*>(d.input.data()) + start;
    std::uint64_t key_hash = 0;
    if (n) {
        key_hash = Decoder::InflatedMemo::hash(raw, n);
        if (const Decoder::Inflated* seen = d.inflated.find(raw, n, key_hash)) {
            // The repeat becomes a str of its own, so it counts against
            // the call's budget as if it had been inflated again.
            if (!d.options.budget.take_inflated(seen->len)) return fail(codec::text_too_large());
            if (seen->str) {
                py::Ref s = VELMOR_TRY(copy_str(seen->str.get(), seen->text_flags));
                str_node(out, std::move(s), seen->text_flags);
            } else {
                text_node(out, seen->text, seen->len, seen->text_flags);
            }
            return {};
        }
    }
    std::string_view text;
    {
        // The library reads a mapping's bytes from a copy, so that nothing
        // but our own copying touches it; the copy goes once inflated.
        ByteBuf copy;
        std::string_view src(raw, n);
        if (d.mapped && n) {
            copy.append(raw, n);
            src = copy.view();
        }
        text = VELMOR_TRY(inflate(d.options, src));
    }
    const std::size_t len = text.size();
    d.options.signals.charge(len);
    const std::uint8_t flags = VELMOR_TRY(checked_text(text.data(), len));
    // The memo's key is in the input, which outlives every read of it.
    if (admits_string(len) && d.string_count < kCacheCapacity) {
        char* copy = len ? d.arena.bytes(len) : nullptr;
        if (len) std::memcpy(copy, text.data(), len);
        text_node(out, len ? copy : "", len, flags);
        if (n) d.inflated.add(Decoder::Inflated{raw, n, key_hash, out.ptr, len, flags, {}});
        return {};
    }
    py::Ref s = VELMOR_TRY(make_str(text.data(), len, flags));
    if (n) d.inflated.add(Decoder::Inflated{raw, n, key_hash, nullptr, len, flags, s});
    str_node(out, std::move(s), flags);
    return {};
}

}  // namespace

Result<std::size_t> decode_string(Decoder& d, std::size_t offset, std::uint8_t tag, ParsedData& out) {
    std::size_t start, n;
    if (tag == tag_byte(Variant::String) || tag == tag_byte(Variant::CompressedString)) {
        auto v = VELMOR_TRY(decode_varint(d.input, offset));
        start = offset + v.read;
        if (auto s = shortfall(d.input, start, v.value)) [[unlikely]]
            return fail(payload_short("STRING", *s, start));
        n = static_cast<std::size_t>(v.value);
    } else {
        n = tag - kOptimizedStringBase;
        start = offset;
        if (auto s = shortfall(d.input, start, n)) [[unlikely]] return fail(short_string_short(*s));
    }
    if (tag == tag_byte(Variant::CompressedString)) {
        VELMOR_TRY(decode_compressed(d, start, n, out));
        return start + n;
    }
    const char* text = place(d, start, n);
    d.options.signals.charge(n);
    const std::uint8_t flags = VELMOR_TRY(checked_text(text, n));
    text_node(out, text, n, flags);
    return start + n;
}

namespace {

[[gnu::cold, gnu::noinline]] Error no_index(const char* what, std::size_t offset) {
    return Error::value_error(std::string("[CACHE] No ") + what + " cache index at offset " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] Error nothing_at(const char* what, std::uint8_t index) {
    return Error::value_error(std::string("[CACHE] Unexpected ") + what + " cache fail: nothing at index " +
                              std::to_string(index));
}

}  // namespace

namespace {

// A cache reference: the index byte, then its entry (`entry_at` gives it, or
// nothing for an index never given out); `fill` makes the value of it.
template <class EntryAt, class Fill>
inline Result<std::size_t> decode_cached(Decoder& d, std::size_t offset, const char* what, EntryAt entry_at,
                                         Fill fill) {
    auto index = read_cache_index(d.input, offset);
    if (!index) return fail(no_index(what, offset));
    auto entry = entry_at(*index);
    if (!entry) return fail(nothing_at(what, *index));
    fill(*index, *entry);
    return offset + 1;
}

}  // namespace

Result<std::size_t> decode_cached_string(Decoder& d, std::size_t offset, ParsedData& out) {
    return decode_cached(
        d, offset, "string", [&](std::uint8_t i) { return d.string_at(i); },
        [&](std::uint8_t i, const Decoder::CachedText& t) { cached_text_node(out, i, t); });
}

Result<std::size_t> decode_cached_float(Decoder& d, std::size_t offset, ParsedData& out) {
    return decode_cached(
        d, offset, "float", [&](std::uint8_t i) { return d.options.float_at(i); },
        [&](std::uint8_t, double v) {
            out.kind = ParsedData::Kind::Float;
            out.f = v;
        });
}

Result<std::size_t> decode_cached_int(Decoder& d, std::size_t offset, ParsedData& out) {
    return decode_cached(
        d, offset, "integer", [&](std::uint8_t i) { return d.options.int_at(i); },
        [&](std::uint8_t, std::int64_t v) {
            out.kind = ParsedData::Kind::Int;
            out.i = v;
        });
}

namespace {

[[gnu::cold, gnu::noinline]] Error unexpected_type(const char* what, const char* expected) {
    return Error::value_error(std::string("Unexpected type while parsing ") + what + ", expected " + expected);
}

}  // namespace

Result<Timestamp> parse_float(Decoder& d, std::size_t offset, std::uint32_t depth) {
    ParsedData item;
    auto end = VELMOR_TRY(decode(d, offset, depth, item));
    if (item.kind != ParsedData::Kind::Float) return fail(unexpected_type("DateTime", "Float"));
    return Timestamp{item.f, end};
}

Result<std::size_t> decode_datetime(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                    ParsedData& out) {
    // The first datetime a process reads imports the datetime module, which
    // runs Python code; the building pass runs none, so it leaves that one
    // to the tree pass.
    if (d.converter && !py::datetime_api_imported()) return fail(Error::fallback());
    auto ts = VELMOR_TRY(parse_float(d, offset + 1, depth));
    if (tag == tag_byte(Variant::DateTime)) {
        out.kind = ParsedData::Kind::DateTime;
        out.f = ts.value;
        return ts.end;
    }
    ParsedData second;
    auto end = VELMOR_TRY(decode(d, ts.end, depth, second));
    if (tag == tag_byte(Variant::DateTimeOffset)) {
        if (second.kind != ParsedData::Kind::Int) return fail(unexpected_type("DateTime", "Int"));
        out.kind = ParsedData::Kind::DateTimeOffset;
        out.f = ts.value;
        out.i = second.i;
        return end;
    }
    // A compressed key comes as its str.
    const bool made_str = second.kind == ParsedData::Kind::Object && PyUnicode_CheckExact(second.object());
    if (second.kind != ParsedData::Kind::String && !made_str)
        return fail(unexpected_type("DateTimeIana", "String"));
    if (d.converter) {
        VELMOR_TRY(stand_in_zone(d, ts.value, second, out));
        return end;
    }
    d.has_zone_key = true;
    out.kind = ParsedData::Kind::DateTimeIana;
    out.f = ts.value;
    if (made_str) {
        // The tree holds the key's text: the str's own UTF-8, kept alive
        // with the str.
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(second.object(), &size);
        if (!utf8) return fail(Error::fetch());
        out.ptr = utf8;
        out.len = static_cast<std::size_t>(size);
        out.flags = second.flags & ParsedData::kTextFlags;
        d.lend(second);
        return end;
    }
    out.ptr = second.ptr;
    out.len = second.len;
    out.flags = second.flags;
    out.cache_index = second.cache_index;
    return end;
}

}  // namespace velmor::dec
