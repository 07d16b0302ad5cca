// The explainer's container readers: the count from the tag or a varint,
// then every item through the walk, one depth below the container.
#include "shadow/trace.hpp"

namespace velmor::shadow {

namespace {

// Room for the items up front, but never more than the bytes left could
// hold: every item takes at least one byte, so an entry of `per_entry` items
// (one, or a dict's key and value) at least that many bytes. A huge declared
// count over a short input then fails on the missing item, not on memory.
// The call's budget bounds the sum over all levels: nested containers cannot
// each reserve for all the input. Past it the list grows as items arrive.
void reserve_items(dec::Items& items, std::uint64_t count, std::size_t left, std::size_t per_entry,
                   DecodeOptions& opts) {
    const std::uint64_t fits = left / per_entry;
    const std::size_t entries = static_cast<std::size_t>(count < fits ? count : fits);
    items.reserve(opts.budget.reserve_slots(entries * per_entry));
}

}  // namespace

template <io::ByteWriter W>
Result<Read<dec::Items>> decode_list(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                     std::uint32_t depth, W& w, bool is_list) {
    const std::string_view name = is_list ? "List" : "Set";
    const Indent ind(depth);
    std::uint64_t count = 0;
    std::size_t pos = offset;
    if (tag > kShortListBase) {
        VELMOR_SHADOW_TRY(emit(w, "{}It is an optimized list, no need to parse its size\n", ind));
        count = tag - kShortListBase;
    } else {
        VELMOR_SHADOW_TRY(emit(w, "{}Expect {} size, parse int at {}\n", ind, name, offset));
        auto n = decode_varint(in, offset, w, depth);
        if (!n) return fail(std::move(n.error()));
        count = n->value;
        pos += n->n;
    }
    VELMOR_SHADOW_TRY(emit(w, "{}{} expects {} elements\n", ind, name, count));
    dec::Items items;
    reserve_items(items, count, in.size() - pos, 1, opts);
    for (std::uint64_t i = 0; i < count; ++i) {
        VELMOR_SHADOW_TRY(emit(w, "{}Processed {} element {}\n", ind, name, i));
        auto item = decode(in, pos, opts, depth, w);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(item->value));
        pos = item->n;
    }
    VELMOR_SHADOW_TRY(emit(w, "{}{} with {} elements fully parsed\n", ind, name, count));
    return Read<dec::Items>{std::move(items), pos};
}

template <io::ByteWriter W>
Result<Read<dec::Items>> decode_set(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    return decode_list(in, offset, tag_byte(Variant::Set), opts, depth, w, false);
}

template <io::ByteWriter W>
Result<Read<dec::Items>> decode_tuple(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                      std::uint32_t depth, W& w) {
    const Indent ind(depth);
    std::uint64_t count = 0;
    std::size_t pos = offset;
    if (tag != tag_byte(Variant::Tuple)) {
        VELMOR_SHADOW_TRY(emit(w, "{}It is optimized tuple, no need to parse its size\n", ind));
        count = tag - kShortTupleBase;
    } else {
        VELMOR_SHADOW_TRY(emit(w, "{}Expect tuple size, parse int at {}\n", ind, offset));
        auto n = decode_varint(in, offset, w, depth);
        if (!n) return fail(std::move(n.error()));
        count = n->value;
        pos += n->n;
    }
    VELMOR_SHADOW_TRY(emit(w, "{}Tuple expects {} elements\n", ind, count));
    dec::Items items;
    reserve_items(items, count, in.size() - pos, 1, opts);
    for (std::uint64_t i = 0; i < count; ++i) {
        VELMOR_SHADOW_TRY(emit(w, "{}Processed tuple element {}\n", ind, i));
        auto item = decode(in, pos, opts, depth, w);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(item->value));
        pos = item->n;
    }
    VELMOR_SHADOW_TRY(emit(w, "{}Tuple with {} elements fully parsed\n", ind, count));
    return Read<dec::Items>{std::move(items), pos};
}

template <io::ByteWriter W>
Result<Read<dec::Items>> decode_dict(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(emit(w, "{}Expect dict size, parse int at {}\n", ind, offset));
    auto n = decode_varint(in, offset, w, depth);
    if (!n) return fail(std::move(n.error()));
    const std::uint64_t count = n->value;
    std::size_t pos = offset + n->n;
    VELMOR_SHADOW_TRY(emit(w, "{}Dict expects {} elements(pairs)\n", ind, count));
    dec::Items items;
    reserve_items(items, count, in.size() - pos, 2, opts);
    for (std::uint64_t i = 0; i < count; ++i) {
        VELMOR_SHADOW_TRY(emit(w, "{}Start parsing {} element (pair) for dict\n", ind, i));
        // The key is read whole, cache offers included, before its value.
        auto key = decode(in, pos, opts, depth, w);
        if (!key) return fail(std::move(key.error()));
        auto value = decode(in, key->n, opts, depth, w);
        if (!value) return fail(std::move(value.error()));
        pos = value->n;
        items.push_back(std::move(key->value));
        items.push_back(std::move(value->value));
    }
    VELMOR_SHADOW_TRY(emit(w, "{}Dict with {} elements (pairs) fully parsed\n", ind, count));
    return Read<dec::Items>{std::move(items), pos};
}

#define VELMOR_INSTANTIATE(W)                                                                                   \
    template Result<Read<dec::Items>> decode_list<W>(Input, std::size_t, std::uint8_t, DecodeOptions&,          \
                                                     std::uint32_t, W&, bool);                                 \
    template Result<Read<dec::Items>> decode_set<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);    \
    template Result<Read<dec::Items>> decode_tuple<W>(Input, std::size_t, std::uint8_t, DecodeOptions&,         \
                                                      std::uint32_t, W&);                                      \
    template Result<Read<dec::Items>> decode_dict<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
