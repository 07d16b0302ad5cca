// The explainer's cache readers: one index byte after the tag, looked up by
// position in the cache that the walk has filled so far.
#include "shadow/trace.hpp"

namespace velmor::shadow {

template <io::ByteWriter W>
Result<Read<ParsedData>> decode_cached_string(Input in, std::size_t offset, std::span<const Text> cache, W& w,
                                              std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(
        emit(w, "{}String cache tag found; expecting a 1-byte cache index at offset {}\n", ind, offset));
    if (offset >= in.size()) return fail(failure("No string cache index at offset {}\n", offset));
    std::uint8_t index = in[offset];
    VELMOR_SHADOW_TRY(emit(w, "{}String cache requested index {}\n", ind, index));
    if (index >= cache.size())
        return fail(failure("Unexpected string cache failure - no data at index {}\n", index));
    const Text& entry = cache[index];
    VELMOR_SHADOW_TRY(emit(w, "{}Retrieved from string cache: index={}, value='{}'\n", ind, index, entry));
    return Read<ParsedData>{ParsedData::make_string(std::string_view(entry.data(), entry.size())), offset + 1};
}

template <io::ByteWriter W>
Result<Read<ParsedData>> decode_cached_float(Input in, std::size_t offset, std::span<const double> cache, W& w,
                                             std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(
        emit(w, "{}Float cache tag found; expecting a 1-byte cache index at offset {}\n", ind, offset));
    if (offset >= in.size())
        return fail(failure("Expect float cache index, but nothing to read at offset {}\n", offset));
    std::uint8_t index = in[offset];
    VELMOR_SHADOW_TRY(emit(w, "{}Float cache requested index {}\n", ind, index));
    if (index >= cache.size()) return fail(failure("Unexpected float cache failure - no data at index {}\n", index));
    double v = cache[index];
    VELMOR_SHADOW_TRY(emit(w, "{}Retrieved from float cache: index={}, value={}\n", ind, index, v));
    return Read<ParsedData>{ParsedData::make_float(v), offset + 1};
}

template <io::ByteWriter W>
Result<Read<ParsedData>> decode_cached_int(Input in, std::size_t offset, std::span<const std::int64_t> cache,
                                           W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_SHADOW_TRY(
        emit(w, "{}Integer cache tag found; expecting a 1-byte cache index at offset {}\n", ind, offset));
    if (offset >= in.size())
        return fail(failure("Expect integer cache index, but nothing to read at offset {}\n", offset));
    std::uint8_t index = in[offset];
    VELMOR_SHADOW_TRY(emit(w, "{}Integer cache requested index {}\n", ind, index));
    if (index >= cache.size())
        return fail(failure("Unexpected integer cache failure - no data at index {}\n", index));
    std::int64_t v = cache[index];
    VELMOR_SHADOW_TRY(emit(w, "{}Retrieved from integer cache: index={}, value={}\n", ind, index, v));
    return Read<ParsedData>{ParsedData::make_int(v), offset + 1};
}

#define VELMOR_INSTANTIATE(W)                                                                                  \
    template Result<Read<ParsedData>> decode_cached_string<W>(Input, std::size_t, std::span<const Text>, W&,  \
                                                              std::uint32_t);                                 \
    template Result<Read<ParsedData>> decode_cached_float<W>(Input, std::size_t, std::span<const double>, W&, \
                                                             std::uint32_t);                                  \
    template Result<Read<ParsedData>> decode_cached_int<W>(Input, std::size_t, std::span<const std::int64_t>, \
                                                           W&, std::uint32_t);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
