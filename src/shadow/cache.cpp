// The explainer's cache readers: one index byte after the tag, looked up by
// position in the caches that the walk has filled so far, as the decoder
// looks it up.
#include "shadow/trace.hpp"

namespace velmor::shadow {

namespace {

// The lines and failure texts of one cache's reader, whose entries are T.
template <class T>
struct CacheTexts {
    // Emitted before the index is read, with the offset the index byte should sit at.
    Template<Indent, std::size_t> found;
    // A failure, for input that ends where the index byte should be.
    Template<std::size_t> no_index;
    Template<Indent, std::uint8_t> requested;
    // A failure, for an index the walk has not yet given an entry to.
    Template<std::uint8_t> no_entry;
    // The index and the entry's value as T, once the look-up has succeeded.
    Template<Indent, std::uint8_t, T> retrieved;
};

// The string reader quotes its value in the line; the float and integer readers print theirs bare.
constexpr CacheTexts<std::string_view> kStringTexts{
    "{}String cache tag found; expecting a 1-byte cache index at offset {}\n",
    "No string cache index at offset {}\n",
    "{}String cache requested index {}\n",
    "Unexpected string cache failure - no data at index {}\n",
    "{}Retrieved from string cache: index={}, value='{}'\n",
};
constexpr CacheTexts<double> kFloatTexts{
    "{}Float cache tag found; expecting a 1-byte cache index at offset {}\n",
    "Expect float cache index, but nothing to read at offset {}\n",
    "{}Float cache requested index {}\n",
    "Unexpected float cache failure - no data at index {}\n",
    "{}Retrieved from float cache: index={}, value={}\n",
};
constexpr CacheTexts<std::int64_t> kIntTexts{
    "{}Integer cache tag found; expecting a 1-byte cache index at offset {}\n",
    "Expect integer cache index, but nothing to read at offset {}\n",
    "{}Integer cache requested index {}\n",
    "Unexpected integer cache failure - no data at index {}\n",
    "{}Retrieved from integer cache: index={}, value={}\n",
};

// The index byte, then its entry (`entry_at` gives it, or nothing for an
// index never given out); `make` makes the value of it.
template <class T, io::ByteWriter W, class EntryAt, class Make>
Result<Read<Value>> explain_cached(Input in, std::size_t offset, const CacheTexts<T>& texts, EntryAt entry_at,
                                  Make make, W& w, std::uint32_t depth) {
    const Indent ind(depth);
    VELMOR_TRY(emit(w, texts.found, ind, offset));
    // The index is one byte, so at most 256 entries can be named; it sits at offset, just past the
    // tag.
    const auto index = dec::read_cache_index(in, offset);
    // Handed back as the failure of the explanation rather than emitted as a line of output.
    if (!index) return fail(failure(texts.no_index, offset));
    VELMOR_TRY(emit(w, texts.requested, ind, *index));
    const auto entry = entry_at(*index);
    if (!entry) return fail(failure(texts.no_entry, *index));
    // The entry is converted to T once, so the emitted line and the returned Value carry the same
    // value.
    const T value(*entry);
    VELMOR_TRY(emit(w, texts.retrieved, ind, *index, value));
    // The read ends one byte past the index: an index byte at offset 10 gives the next item at 11.
    return Read<Value>{make(value), offset + 1};
}

}  // namespace

template <io::ByteWriter W>
Result<Read<Value>> explain_cached_string(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                         std::uint32_t depth) {
    // Each reader only chooses its texts, its cache's look-up and its Value kind; the shared steps
    // are in explain_cached.
    return explain_cached(
        in, offset, kStringTexts, [&](std::uint8_t i) { return caches.string_at(i); },
        [](std::string_view s) { return Value{.kind = Value::Kind::String, .text = s}; }, w, depth);
}

template <io::ByteWriter W>
Result<Read<Value>> explain_cached_float(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                        std::uint32_t depth) {
    return explain_cached(
        in, offset, kFloatTexts, [&](std::uint8_t i) { return caches.float_at(i); },
        [](double v) { return Value{.kind = Value::Kind::Float, .f = v}; }, w, depth);
}

template <io::ByteWriter W>
Result<Read<Value>> explain_cached_int(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                      std::uint32_t depth) {
    return explain_cached(
        in, offset, kIntTexts, [&](std::uint8_t i) { return caches.int_at(i); },
        [](std::int64_t v) { return Value{.kind = Value::Kind::Int, .i = v}; }, w, depth);
}

// Explicit instantiations for every writer type in the list, since these templates are defined
// only in this file.
#define VELMOR_INSTANTIATE(W)                                                                          \
    template Result<Read<Value>> explain_cached_string<W>(Input, std::size_t, const DecodeOptions&, W&, \
                                                         std::uint32_t);                               \
    template Result<Read<Value>> explain_cached_float<W>(Input, std::size_t, const DecodeOptions&, W&,  \
                                                        std::uint32_t);                                \
    template Result<Read<Value>> explain_cached_int<W>(Input, std::size_t, const DecodeOptions&, W&,    \
                                                      std::uint32_t);
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
