// The decoder: one encoded value from a byte input into a ParsedData tree,
// and that tree into Python objects.
//
// The tree pass reads without running Python code: the strs of compressed
// texts are made as the texts are inflated, and every other object in one
// final pass (into_pyobject), after the trailing-bytes check. The entry
// points first try the faster building pass, which makes the objects while
// it reads and runs no Python code either but signal handlers; its
// datetimes in named zones are made in the fill-in, once the whole stream
// is read and checked. The tree pass runs only when the building pass hands
// the call on, and then gives the call's result. Neither lets Python code
// see a container of the value before the value is whole (out_of_sight.hpp).
#pragma once

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "mem/alloc.hpp"
#include "dec/parsed.hpp"
#include "dec/primitives.hpp"
#include "dec/zones.hpp"
#include "format/options.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

// ---------------------------------------------------------------------------
// The decoder's scalar readers over the primitives, with the decoder's
// failure texts.

// Error texts of the varint reader: "[END] Nothing to read at offset: {}"
// or "[END] Int is too long or data corrupted, offset: {}".
Error varint_error(VarintFault fault);

// A varint of two bytes or more, or the decoder's failure of it.
Result<Varint> decode_long_varint(Input in, std::size_t offset);

// The varint at `offset`, or the decoder's failure of it. Most counts and
// lengths take one byte, read here so that the value stays in registers.
[[gnu::always_inline]] inline Result<Varint> decode_varint(Input in, std::size_t offset) {
    if (offset < in.size() && in[offset] < 0x80) [[likely]]
        return Varint{in[offset], 1};
    return decode_long_varint(in, offset);
}

// A float read from the input and the number of bytes it took.
struct FloatRead {
    double value;
    std::size_t read;
};

Error float_short(Shortfall s, std::size_t offset);

// Tag 12: eight bytes of binary64, most significant first.
inline Result<FloatRead> decode_float(Input in, std::size_t offset) {
    auto v = read_float(in, offset);
    if (!v) [[unlikely]] return fail(float_short(v.error(), offset));
    return FloatRead{*v, 8};
}
// Tags 20..26 and 30..36: a varint mantissa over 10^k, negated for 30..36.
inline Result<FloatRead> decode_optimized_float(Input in, std::size_t offset, std::uint8_t tag) {
    auto v = VELMOR_TRY(decode_varint(in, offset));
    return FloatRead{decimal_value(v.value, tag), v.read};
}

// Tags 10 and 11: the signed value of a varint magnitude. A tag-10 value
// above 2^63 - 1, or a tag-11 magnitude above 2^63, has no i64 and refuses
// the stream: "[INT] Integer is out of bounds: {} at offset {}" (the value
// in decimal, with its sign; the tag's offset).
Result<std::int64_t> decode_int_value(std::uint8_t tag, std::uint64_t magnitude, std::size_t tag_offset);

class Converter;

// ---------------------------------------------------------------------------
// One decoding call: the input, the caches, and the arena the tree lives in.

struct Decoder {
    Decoder(Input input, DecodeOptions& options, bool mapped, bool copy_payloads) noexcept
        : input(input), options(options), mapped(mapped), copy_payloads(copy_payloads) {}

    Input input;
    DecodeOptions& options;
    Arena arena;
    // The input is a file mapping: compressed payloads are inflated from a
    // copy of their own.
    bool mapped;
    // When the input vanishes before the tree is converted (the tree walk
    // over a mapped file), texts and bytes are copied into the arena instead
    // of pointing into the input.
    bool copy_payloads;
    // Texts already inflated in this call, by their compressed bytes: a
    // repeated compressed string (the encoder writes one each time it meets
    // a long or uncached string again) is inflated and checked only once.
    // Keys lie in the input, which outlives the reads; a text is kept in the
    // arena, or as the str made of it. Equal compressed bytes always inflate
    // to equal texts.
    struct Inflated {
        const char* src;
        std::size_t src_len;
        std::uint64_t hash;  // of all of src
        const char* text;    // or null, and then the str
        std::size_t len;
        std::uint8_t text_flags;
        py::Ref str;
    };
    // Streams are told apart by a hash of all their bytes: texts may share
    // any part but one byte, and the Adler-32 at a stream's end tells
    // nothing when the texts are made to share it. The input chooses the
    // keys, so every lookup stays bounded whatever they hash to: an entry
    // lies at most kMaxProbe slots from its home slot, and no two entries
    // share a hash and a length, so a lookup compares at most one stream
    // byte by byte. A stream left out is inflated again when it repeats.
    class InflatedMemo {
    public:
        static std::uint64_t hash(const char* p, std::size_t n) noexcept;

        const Inflated* find(const char* src, std::size_t n, std::uint64_t h) const noexcept {
            if (!count_) return nullptr;
            std::size_t i = static_cast<std::size_t>(h) & mask_;
            for (std::size_t probe = 0; probe <= kMaxProbe; ++probe, i = (i + 1) & mask_) {
                const Inflated& e = slots_[i];
                if (!e.src) return nullptr;
                if (e.hash == h && e.src_len == n) return std::memcmp(e.src, src, n) == 0 ? &e : nullptr;
            }
            return nullptr;
        }
        void add(const Inflated& e) {
            if ((count_ + 1) * 2 > slots_.size()) grow();
            if (place(e)) ++count_;
        }

    private:
        static constexpr std::size_t kMaxProbe = 32;

        bool place(const Inflated& e) noexcept {
            std::size_t i = static_cast<std::size_t>(e.hash) & mask_;
            for (std::size_t probe = 0; probe <= kMaxProbe; ++probe, i = (i + 1) & mask_) {
                Inflated& slot = slots_[i];
                if (!slot.src) {
                    slot = e;
                    return true;
                }
                if (slot.hash == e.hash && slot.src_len == e.src_len) return false;
            }
            return false;
        }
        void grow() {
            Vec<Inflated> old(slots_.empty() ? 32 : slots_.size() * 2, Inflated{});
            old.swap(slots_);
            mask_ = slots_.size() - 1;
            count_ = 0;
            for (const Inflated& e : old)
                if (e.src && place(e)) ++count_;
        }
        Vec<Inflated> slots_;
        std::size_t mask_ = 0;
        std::size_t count_ = 0;
    };
    InflatedMemo inflated;
    // A zone key was read: converting it runs zoneinfo's Python code.
    bool has_zone_key = false;
    // The tree's nodes live in the arena, which runs no destructors: the
    // objects that its nodes hold (the strs of compressed texts) are owned
    // here, and the nodes lend them.
    Vec<py::Ref> lent;
    void lend(ParsedData& n) { lent.push_back(n.lend_object()); }
    // Set for the building walk: the container readers make their Python
    // objects as they read, through this converter, and no tree is built:
    // a container node comes back as Kind::Object. A datetime in a named
    // zone comes back as a stand-in, listed in `zones` in stream order, and
    // is made once the whole stream is checked; one that would be hashed
    // before that (in a set, or in a dict key, at any depth) ends the pass
    // instead.
    Converter* converter = nullptr;
    PendingZones zones;
    // The sets and dict keys being read around the current item.
    std::uint32_t hashed = 0;

    // The string cache: the bytes of every admitted string by cache index,
    // where its literal lies (the input or the arena, both kept for the
    // call), so that a reference shares the literal's bytes and its Python
    // object. Entries below string_count are set.
    struct CachedText {
        const char* ptr;
        std::size_t len;
        std::uint8_t text_flags;  // ParsedData::kTextFlags bits
    };
    HeapTable<CachedText, kCacheCapacity> strings;
    std::uint8_t string_count = 0;

    // Entry `i` of the string cache, or null when that index was never given
    // out.
    const CachedText* string_at(std::uint8_t i) const noexcept {
        return i < string_count ? &strings.made()[i] : nullptr;
    }
};

// The cache offers, one per cache: both walks offer every literal they read
// through these, in stream order, so that their caches stay the writer's.
[[gnu::always_inline]] inline void offer_float(Decoder& d, double v) { d.options.add_float(v); }
[[gnu::always_inline]] inline void offer_int(Decoder& d, std::int64_t v) { d.options.add_int(v); }

// An admitted text's node also gets its cache index, so that its references
// share its bytes and its str. (A compressed text that the cache would not
// admit came as its str, an Object node: it offers nothing.)
inline void offer_string(Decoder& d, ParsedData& s) {
    if (s.kind != ParsedData::Kind::String || !admits_string(s.len) || d.string_count == kCacheCapacity) return;
    std::uint8_t index = d.string_count;
    d.strings[index] = Decoder::CachedText{s.ptr, s.len, static_cast<std::uint8_t>(s.flags & ParsedData::kTextFlags)};
    ++d.string_count;
    s.flags |= ParsedData::kCached;
    s.cache_index = index;
}

// A reference to string cache entry `i` (`t`): the node shares the
// literal's bytes and, once made, its str.
inline void cached_text_node(ParsedData& out, std::uint8_t i, const Decoder::CachedText& t) noexcept {
    out.kind = ParsedData::Kind::String;
    out.ptr = t.ptr;
    out.len = t.len;
    out.flags = static_cast<std::uint8_t>(t.text_flags | ParsedData::kCached);
    out.cache_index = i;
}

// The recursive dispatcher: depth test, nesting bound, data test, tag test,
// then the tag family's reader; a literal is offered to its cache. Writes the
// value into `out` and gives the end offset. The building walk reads short
// lists, dicts and empty containers without it, kept in step with it.
Result<std::size_t> decode(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out);

// Scalar readers (offset is the payload's position, the tag's offset + 1);
// each writes its value into `out` and gives its end offset.
Result<std::size_t> decode_bytes(Decoder& d, std::size_t offset, ParsedData& out);
Result<std::size_t> decode_string(Decoder& d, std::size_t offset, std::uint8_t tag, ParsedData& out);
Result<std::size_t> decode_cached_string(Decoder& d, std::size_t offset, ParsedData& out);
Result<std::size_t> decode_cached_float(Decoder& d, std::size_t offset, ParsedData& out);
Result<std::size_t> decode_cached_int(Decoder& d, std::size_t offset, ParsedData& out);

// A datetime's timestamp item: any float form, at the datetime's depth.
struct Timestamp {
    double value;
    std::size_t end;
};
Result<Timestamp> parse_float(Decoder& d, std::size_t offset, std::uint32_t depth);
// The stand-in of a datetime in a named zone that the building pass read
// (timestamp `ts`, zone key `key`), into `out`.
Status stand_in_zone(Decoder& d, double ts, const ParsedData& key, ParsedData& out);
// Tags 27..29 at `offset` + 1 (the items), at the datetime's own depth.
Result<std::size_t> decode_datetime(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                    ParsedData& out);

// Container readers; `offset` is the position after the tag, `depth` the
// depth of the items (the container's depth + 1). decode_list reads tags 14
// and 81..90, decode_tuple 15 and 56..59.
Result<std::size_t> decode_list(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                ParsedData& out);
Result<std::size_t> decode_tuple(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                 ParsedData& out);
Result<std::size_t> decode_set(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out);
Result<std::size_t> decode_dict(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out);

// ---------------------------------------------------------------------------
// Conversion into Python objects.

// The Python object of a tree (new reference). Items are converted
// depth-first in stream order. Nodes that share a string cache entry share
// one str object. `may_run_python` is false when the tree holds no zone key
// (the only conversion that runs Python code, zoneinfo's); the cyclic
// collector then pauses meanwhile.
Result<py::Ref> into_pyobject(const ParsedData& node, bool may_run_python = true);

// ---------------------------------------------------------------------------
// Entry points.

// The value read from `input` at `offset` and the offset where it ended;
// bytes left after it are refused before any Python object is made. The
// input must stay as it is for the whole call.
Result<std::pair<py::Ref, std::size_t>> unpack(Input input, std::size_t offset, std::int32_t max_depth);
// The same over the whole file behind a borrowed descriptor (low 32 bits).
Result<std::pair<py::Ref, std::size_t>> unpack_from_file(std::int64_t fd, std::size_t offset,
                                                         std::int32_t max_depth);

}  // namespace velmor::dec
