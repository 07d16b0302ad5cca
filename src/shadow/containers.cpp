// The explainer's container readers: the count from the tag or a varint,
// then every item through the walk, one depth below the container.
#include "shadow/trace.hpp"

namespace velmor::shadow {

namespace {

// Explaining an item (its banner and lines, a float's shortest digits) costs
// about as much as decoding a hundred: it counts for more of the stretch
// between two looks at pending signals.
constexpr std::size_t kItemWork = 64;

// The names a list, set or tuple goes by in its lines: "List", "Set" or
// "tuple" inside a line, "List", "Set" or "Tuple" at its start.
struct Names {
    std::string_view inner;
    std::string_view lead;
};
constexpr Names kList{"List", "List"};
constexpr Names kSet{"Set", "Set"};
constexpr Names kTuple{"tuple", "Tuple"};

// A count in a varint at `offset`; gives the count and the first item's offset.
template <io::ByteWriter W>
Result<Read<std::uint64_t>> read_count(Input in, std::size_t offset, const Names& names, W& w, std::uint32_t depth,
                                       const Indent& ind) {
    VELMOR_TRY(emit(w, "{}Expect {} size, parse int at {}\n", ind, names.inner, offset));
    return explain_varint(in, offset, w, depth);
}

// `count` items from `pos`, every one through the walk; gives the end.
template <io::ByteWriter W>
Result<std::size_t> read_items(Input in, std::size_t pos, std::uint64_t count, const Names& names,
                               DecodeOptions& opts, std::uint32_t depth, W& w, const Indent& ind) {
    VELMOR_TRY(emit(w, "{}{} expects {} elements\n", ind, names.lead, count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (opts.signals.due(kItemWork)) [[unlikely]] {
            VELMOR_TRY(opts.signals.poll());
            read_past(w, pos);
        }
        VELMOR_TRY(emit(w, "{}Processed {} element {}\n", ind, names.inner, i));
        auto item = VELMOR_TRY(explain_value(in, pos, opts, depth, w));
        pos = item.end;
    }
    VELMOR_TRY(emit(w, "{}{} with {} elements fully parsed\n", ind, names.lead, count));
    return pos;
}

// The counted form: the varint count, then the items.
template <io::ByteWriter W>
Result<std::size_t> read_counted_items(Input in, std::size_t offset, const Names& names, DecodeOptions& opts,
                                       std::uint32_t depth, W& w) {
    const Indent ind(depth);
    auto n = VELMOR_TRY(read_count(in, offset, names, w, depth, ind));
    return read_items(in, n.end, n.value, names, opts, depth, w, ind);
}

}  // namespace

template <io::ByteWriter W>
Result<std::size_t> explain_list(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                std::uint32_t depth, W& w) {
    if (tag < kFirstOptimizedList) return read_counted_items(in, offset, kList, opts, depth, w);
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}It is an optimized list, no need to parse its size\n", ind));
    return read_items(in, offset, tag - kOptimizedListBase, kList, opts, depth, w, ind);
}

template <io::ByteWriter W>
Result<std::size_t> explain_set(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    return read_counted_items(in, offset, kSet, opts, depth, w);
}

template <io::ByteWriter W>
Result<std::size_t> explain_tuple(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                 std::uint32_t depth, W& w) {
    if (tag == tag_byte(Variant::Tuple)) return read_counted_items(in, offset, kTuple, opts, depth, w);
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}It is optimized tuple, no need to parse its size\n", ind));
    return read_items(in, offset, tag - kOptimizedTupleBase, kTuple, opts, depth, w, ind);
}

template <io::ByteWriter W>
Result<std::size_t> explain_dict(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, "{}Expect dict size, parse int at {}\n", ind, offset));
    auto n = VELMOR_TRY(explain_varint(in, offset, w, depth));
    const std::uint64_t count = n.value;
    std::size_t pos = n.end;
    VELMOR_TRY(emit(w, "{}Dict expects {} elements(pairs)\n", ind, count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (opts.signals.due(kItemWork)) [[unlikely]] {
            VELMOR_TRY(opts.signals.poll());
            read_past(w, pos);
        }
        VELMOR_TRY(emit(w, "{}Start parsing {} element (pair) for dict\n", ind, i));
        // The key is read whole, cache offers included, before its value.
        auto key = VELMOR_TRY(explain_value(in, pos, opts, depth, w));
        auto value = VELMOR_TRY(explain_value(in, key.end, opts, depth, w));
        pos = value.end;
    }
    VELMOR_TRY(emit(w, "{}Dict with {} elements (pairs) fully parsed\n", ind, count));
    return pos;
}

#define VELMOR_INSTANTIATE(W)                                                                                     \
    template Result<std::size_t> explain_list<W>(Input, std::size_t, std::uint8_t, DecodeOptions&, std::uint32_t,  \
                                                W&);                                                              \
    template Result<std::size_t> explain_set<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);            \
    template Result<std::size_t> explain_tuple<W>(Input, std::size_t, std::uint8_t, DecodeOptions&, std::uint32_t, \
                                                 W&);                                                             \
    template Result<std::size_t> explain_dict<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
