// The container readers: a count from the tag or a varint, then that many
// items, each a full decode one level deeper.
#include <new>

#include "format/tags.hpp"
#include "dec/decode.hpp"

namespace velmor::dec {

namespace {

// The commonest leaves of long arrays, read in place of a full decode when
// every test the decode would make is known to pass.
[[gnu::always_inline]] inline bool read_leaf(Decoder& d, std::size_t& pos, ParsedData& out) {
    const std::uint8_t tag = d.input[pos];
    if (tag == tag_byte(Variant::Float)) {
        if (d.input.size() - pos < 9) return false;
        out.kind = ParsedData::Kind::Float;
        out.f = load_float(d.input.data() + pos + 1);
        DecodeOptions& o = d.options;
        if (o.float_count < kCacheCapacity) o.add_float(out.f);
        pos += 9;
        return true;
    }
    if (tag >= kSmallIntBase && tag <= kLastTagInt) {
        out.kind = ParsedData::Kind::Int;
        out.i = decode_optimized_int(tag);
        pos += 1;
        return true;
    }
    if (tag == tag_byte(Variant::PositiveInt) || tag == tag_byte(Variant::NegativeInt)) {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        // A ten-byte or cut varint, or a value out of range, is left to
        // decode, which says why.
        if (!n) return false;
        auto value = int_value(tag, m);
        if (!value) return false;
        out.kind = ParsedData::Kind::Int;
        out.i = *value;
        DecodeOptions& o = d.options;
        if (o.int_count < kCacheCapacity) o.add_int(*value);
        pos += 1 + n;
        return true;
    }
    if ((tag >= kPositiveFloatBase && tag <= kPositiveFloatBase + kMaxDecimalPlaces) ||
        (tag >= kNegativeFloatBase && tag <= kNegativeFloatBase + kMaxDecimalPlaces)) {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        if (!n) return false;
        out.kind = ParsedData::Kind::Float;
        out.f = decimal_value(m, tag);
        DecodeOptions& o = d.options;
        if (o.float_count < kCacheCapacity) o.add_float(out.f);
        pos += 1 + n;
        return true;
    }
    return false;
}

// Room for the items of a container that declares `count` entries of
// `per_entry` slots each, as reserve_entries allows.
ParsedData* reserve_slots(Decoder& d, std::uint64_t count, std::size_t left, std::size_t per_entry,
                          std::size_t& room) {
    room = reserve_entries(d.options, count, left, per_entry);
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

namespace {

// The counted forms: a varint count at `offset`, then that many items.
Result<std::size_t> read_counted_items(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData::Kind kind,
                                       ParsedData& out) {
    auto n = decode_varint(d.input, offset);
    if (!n) return fail(std::move(n.error()));
    return read_items(d, offset + n->read, n->value, depth, kind, out);
}

}  // namespace

Result<std::size_t> decode_list(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                ParsedData& out) {
    if (tag >= kFirstShortList) return read_items(d, offset, tag - kShortListBase, depth, ParsedData::Kind::List, out);
    return read_counted_items(d, offset, depth, ParsedData::Kind::List, out);
}

Result<std::size_t> decode_set(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    return read_counted_items(d, offset, depth, ParsedData::Kind::Set, out);
}

Result<std::size_t> decode_tuple(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                 ParsedData& out) {
    if (tag != tag_byte(Variant::Tuple))
        return read_items(d, offset, tag - kShortTupleBase, depth, ParsedData::Kind::Tuple, out);
    return read_counted_items(d, offset, depth, ParsedData::Kind::Tuple, out);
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
