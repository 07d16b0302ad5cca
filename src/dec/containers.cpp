// The container readers: a count from the tag or a varint, then that many
// items, each a full decode one level deeper.
#include <bit>
#include <cstring>
#include <new>

#include "format/tags.hpp"
#include "dec/decode.hpp"

namespace velmor::dec {

namespace {

// A varint of at most nine bytes at `at`: its length, or 0 when it is longer
// or cut short (decode_varint then reads it and reports why).
// With nine bytes at hand the groups are gathered from one word without a
// branch per byte: varint lengths in an array vary from item to item, and
// a byte loop pays a mispredicted exit for nearly every one.
[[gnu::always_inline]] inline std::size_t short_varint(const Decoder& d, std::size_t at, std::uint64_t& value) {
    const std::size_t avail = d.input.size() - at;  // at <= size: the tag is before it
    const std::uint8_t* p = d.input.data() + at;
    if (avail >= 9) [[likely]] {
        std::uint64_t w;
        std::memcpy(&w, p, 8);  // the groups in stream order (a little-endian host)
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

// The commonest leaves of long arrays, read in place of a full decode when
// every test the decode would make is known to pass.
[[gnu::always_inline]] inline bool read_leaf(Decoder& d, std::size_t& pos, ParsedData& out) {
    const std::uint8_t tag = d.input[pos];
    if (tag == tag_byte(Variant::Float)) {
        if (d.input.size() - pos < 9) return false;
        std::uint64_t bits;
        std::memcpy(&bits, d.input.data() + pos + 1, 8);
        out.kind = ParsedData::Kind::Float;
        out.f = std::bit_cast<double>(__builtin_bswap64(bits));
        DecodeOptions& o = d.options;
        if (o.float_count < kCacheCapacity) o.add_float(out.f);
        pos += 9;
        return true;
    }
    if (tag >= tag_byte(Variant::OptimizedInt1000) && tag <= tag_byte(Variant::OptimizedInt100)) {
        out.kind = ParsedData::Kind::Int;
        out.i = decode_optimized_int(tag);
        pos += 1;
        return true;
    }
    if (tag == tag_byte(Variant::PositiveInt) || tag == tag_byte(Variant::NegativeInt)) {
        std::uint64_t m;
        std::size_t n = short_varint(d, pos + 1, m);
        constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
        // A ten-byte or cut varint, or a value out of range, is left to
        // decode, which says why.
        if (!n || m > kMaxPositive) return false;
        std::int64_t value = tag == tag_byte(Variant::PositiveInt) ? static_cast<std::int64_t>(m)
                                                                  : -static_cast<std::int64_t>(m);
        out.kind = ParsedData::Kind::Int;
        out.i = value;
        DecodeOptions& o = d.options;
        if (o.int_count < kCacheCapacity) o.add_int(value);
        pos += 1 + n;
        return true;
    }
    if ((tag >= kPositiveFloatBase && tag <= kPositiveFloatBase + 6) ||
        (tag >= kNegativeFloatBase && tag <= kNegativeFloatBase + 6)) {
        std::uint64_t m;
        std::size_t n = short_varint(d, pos + 1, m);
        if (!n) return false;
        constexpr double kPow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
        bool negative = tag >= kNegativeFloatBase;
        unsigned k = tag - (negative ? kNegativeFloatBase : kPositiveFloatBase);
        double x = static_cast<double>(m);
        if (k) x /= kPow10[k];
        out.kind = ParsedData::Kind::Float;
        out.f = negative ? -x : x;
        DecodeOptions& o = d.options;
        if (o.float_count < kCacheCapacity) o.add_float(out.f);
        pos += 1 + n;
        return true;
    }
    return false;
}

// Room for the items of a container that declares `count` entries of
// `per_entry` slots each: never more than the bytes left could hold (every
// item takes at least one byte), and never more than the call's budget has
// left, so that levels nested in one another cannot each reserve for all
// the input. A valid stream always fits the budget; a container given less
// grows as its items actually arrive.
ParsedData* reserve_slots(Decoder& d, std::uint64_t count, std::size_t left, std::size_t per_entry,
                          std::size_t& room) {
    const std::uint64_t fits = left / per_entry;
    const std::size_t want = static_cast<std::size_t>(count < fits ? count : fits);
    room = d.options.budget.reserve_slots(want * per_entry) / per_entry;
    return room ? d.arena.nodes(room * per_entry) : nullptr;
}

// Moves `filled` entries into a block with room for more: geometric, and
// never beyond what the bytes left (and the count) can still use, so the
// growth stays proportional to the items actually read.
[[gnu::noinline]] ParsedData* grow_slots(Decoder& d, ParsedData* slots, std::size_t filled, std::uint64_t count,
                                        std::size_t left, std::size_t per_entry, std::size_t& room) {
    std::size_t more = filled < 16 ? 16 : filled;
    const std::uint64_t fits = left / per_entry;
    if (more > fits) more = static_cast<std::size_t>(fits);
    if (more > count - filled) more = static_cast<std::size_t>(count - filled);
    room = filled + more;
    ParsedData* fresh = d.arena.nodes(room * per_entry);
    for (std::size_t j = 0; j < filled * per_entry; ++j) new (&fresh[j]) ParsedData(std::move(slots[j]));
    return fresh;
}

Result<std::size_t> read_items(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                               ParsedData::Kind kind, ParsedData& out) {
    std::size_t room;
    ParsedData* slots = reserve_slots(d, count, d.input.size() - pos, 1, room);
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == room) {
            if (pos < d.input.size()) {
                slots = grow_slots(d, slots, i, count, d.input.size() - pos, 1, room);
            } else {
                ParsedData spare;
                auto end = decode(d, pos, depth, spare);
                if (!end) return end;
                throw_internal_error("an item was read past the end of the input");
            }
        }
        ParsedData* slot = new (&slots[i]) ParsedData();
        if (d.options.signals.due()) [[unlikely]]
            if (auto s = d.options.signals.poll(); !s) return fail(std::move(s.error()));
        if (depth_ok && pos < d.input.size() && read_leaf(d, pos, *slot)) continue;
        auto end = decode(d, pos, depth, *slot);
        if (!end) return end;
        pos = *end;
    }
    out.kind = kind;
    out.children = slots;
    out.len = static_cast<std::size_t>(count);
    return pos;
}

}  // namespace

Result<std::size_t> decode_list(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                ParsedData& out) {
    ParsedData::Kind kind = tag == tag_byte(Variant::Set) ? ParsedData::Kind::Set : ParsedData::Kind::List;
    if (tag > kShortListBase) return read_items(d, offset, tag - kShortListBase, depth, kind, out);
    auto n = decode_varint(d.input, offset);
    if (!n) return fail(std::move(n.error()));
    return read_items(d, offset + n->read, n->value, depth, kind, out);
}

Result<std::size_t> decode_set(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    return decode_list(d, offset, tag_byte(Variant::Set), depth, out);
}

Result<std::size_t> decode_tuple(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                 ParsedData& out) {
    if (tag != tag_byte(Variant::Tuple))
        return read_items(d, offset, tag - kShortTupleBase, depth, ParsedData::Kind::Tuple, out);
    auto n = decode_varint(d.input, offset);
    if (!n) return fail(std::move(n.error()));
    return read_items(d, offset + n->read, n->value, depth, ParsedData::Kind::Tuple, out);
}

Result<std::size_t> decode_dict(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    auto n = decode_varint(d.input, offset);
    if (!n) return fail(std::move(n.error()));
    std::uint64_t count = n->value;
    std::size_t pos = offset + n->read;
    std::size_t room;
    ParsedData* slots = reserve_slots(d, count, d.input.size() - pos, 2, room);
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == room) {
            if (d.input.size() - pos >= 2) {
                slots = grow_slots(d, slots, i, count, d.input.size() - pos, 2, room);
            } else {
                ParsedData key, value;
                auto k = decode(d, pos, depth, key);
                if (!k) return k;
                auto v = decode(d, *k, depth, value);
                if (!v) return v;
                throw_internal_error("a pair was read past the end of the input");
            }
        }
        ParsedData* key = new (&slots[2 * i]) ParsedData();
        ParsedData* value = new (&slots[2 * i + 1]) ParsedData();
        if (d.options.signals.due()) [[unlikely]]
            if (auto s = d.options.signals.poll(); !s) return fail(std::move(s.error()));
        auto k = decode(d, pos, depth, *key);
        if (!k) return k;
        pos = *k;
        if (depth_ok && pos < d.input.size() && read_leaf(d, pos, *value)) continue;
        auto v = decode(d, pos, depth, *value);
        if (!v) return v;
        pos = *v;
    }
    out.kind = ParsedData::Kind::Dict;
    out.children = slots;
    out.len = static_cast<std::size_t>(count);
    return pos;
}

}  // namespace velmor::dec
