// The container readers: a count from the tag or a varint, then that many
// items one level deeper, each read by the dispatcher or, for the commonest
// leaves, in place (read_leaf, build_leaf).
#include <new>

#include "format/tags.hpp"
#include "dec/converter.hpp"
#include "dec/decode.hpp"
#include "py/stack.hpp"

namespace velmor::dec {

namespace {

// The commonest leaves of long arrays, read in place of a full decode when
// every test the decode would make is known to pass. Kept in step with
// build_leaf, the building walk's twin: the same leaves, the same tests,
// where this one fills the tree's node and that one makes the object.
[[gnu::always_inline]] inline bool read_leaf(Decoder& d, std::size_t& pos, ParsedData& out) {
    const std::uint8_t tag = d.input[pos];
    const std::size_t left = d.input.size() - pos;
    DecodeOptions& o = d.options;
    if (tag == tag_byte(Variant::Float)) {
        if (left < 9) return false;
        out.kind = ParsedData::Kind::Float;
        out.f = load_float(d.input.data() + pos + 1);
        offer_float(d, out.f);
        pos += 9;
        return true;
    }
    switch (tag_family(tag)) {
    case Family::OptimizedInt:
        out.kind = ParsedData::Kind::Int;
        out.i = decode_optimized_int(tag);
        pos += 1;
        return true;
    case Family::CachedInt: {
        if (left < 2 || d.input[pos + 1] >= o.int_cache.size()) return false;
        out.kind = ParsedData::Kind::Int;
        out.i = o.int_cache[d.input[pos + 1]];
        pos += 2;
        return true;
    }
    case Family::Int: {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        // A ten-byte or cut varint, or a value out of range, is left to
        // decode, which says why.
        if (!n) return false;
        auto value = int_value(tag, m);
        if (!value) return false;
        out.kind = ParsedData::Kind::Int;
        out.i = *value;
        offer_int(d, *value);
        pos += 1 + n;
        return true;
    }
    case Family::DecimalFloat: {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        if (!n) return false;
        out.kind = ParsedData::Kind::Float;
        out.f = decimal_value(m, tag);
        offer_float(d, out.f);
        pos += 1 + n;
        return true;
    }
    case Family::None:
        out.kind = ParsedData::Kind::None;
        pos += 1;
        return true;
    case Family::CachedString: {
        if (left < 2) return false;
        const Decoder::CachedText* t = d.string_at(d.input[pos + 1]);
        if (!t) return false;
        cached_text_node(out, d.input[pos + 1], *t);
        pos += 2;
        return true;
    }
    default:
        return false;
    }
}

// Room for the items of a container that declares `count` entries of
// `per_entry` slots each, as reserve_entries allows.
ParsedData* reserve_slots(Decoder& d, std::uint64_t count, std::size_t left, std::size_t per_entry,
                          std::size_t& room) {
    room = reserve_entries(d.options, count, left, per_entry);
    return room ? d.arena.nodes(room * per_entry) : nullptr;
}

// Room for the next entry of a container whose `filled` entries take all
// the slots it has: the entries move into a block with room for more,
// geometric and never beyond what the bytes left at `pos` (and the count)
// can still use, so that the growth stays proportional to the items read.
// When the bytes left cannot hold another entry, reading it gives the
// failure that the missing bytes make.
[[gnu::noinline]] Result<ParsedData*> more_slots(Decoder& d, ParsedData* slots, std::size_t filled,
                                                std::uint64_t count, std::size_t pos, std::uint32_t depth,
                                                std::size_t per_entry, std::size_t& room) {
    const std::size_t left = d.input.size() - pos;
    if (left < per_entry) {
        for (std::size_t j = 0; j < per_entry; ++j) {
            ParsedData spare;
            pos = VELMOR_TRY(decode(d, pos, depth, spare));
        }
        throw_internal_error("an entry was read past the end of the input");
    }
    std::size_t more = filled < 16 ? 16 : filled;
    const std::uint64_t fits = left / per_entry;
    if (more > fits) more = static_cast<std::size_t>(fits);
    if (more > count - filled) more = static_cast<std::size_t>(count - filled);
    room = filled + more;
    ParsedData* fresh = d.arena.nodes(room * per_entry);
    for (std::size_t j = 0; j < filled * per_entry; ++j) new (&fresh[j]) ParsedData(std::move(slots[j]));
    return fresh;
}

// --- the building pass -------------------------------------------------------
//
// Each item is read into a scratch node and made into its object at once.
// Only a container whose every declared item the input and the call's budget
// can hold is built; any other falls back, and the tree pass finds out why.

// The commonest leaves made straight into their objects, when every test
// the decode would make is known to pass: true with the new reference in
// `out`, false when the item is left to decode, or the interpreter's
// failure. `pos` is inside the input. Kept in step with read_leaf, the tree
// walk's twin. A string reference is taken here only once its str is made
// (the tree walk's node needs only the entry).
[[gnu::always_inline]] inline Result<bool> build_leaf(Decoder& d, const Converter& c, std::size_t& pos,
                                                      py::Ref& out) {
    const std::uint8_t tag = d.input[pos];
    const std::size_t left = d.input.size() - pos;
    DecodeOptions& o = d.options;
    // Eight-byte floats first: in long arrays of them a test that holds
    // predicts better than a jump by the tag's family.
    if (tag == tag_byte(Variant::Float)) {
        if (left < 9) return false;
        const double v = load_float(d.input.data() + pos + 1);
        offer_float(d, v);
        pos += 9;
        out = VELMOR_TRY(py::checked(PyFloat_FromDouble(v)));
        return true;
    }
    switch (tag_family(tag)) {
    case Family::OptimizedInt:
        pos += 1;
        out = VELMOR_TRY(py::checked(PyLong_FromLongLong(decode_optimized_int(tag))));
        return true;
    case Family::CachedInt: {
        if (left < 2 || d.input[pos + 1] >= o.int_cache.size()) return false;
        const std::int64_t v = o.int_cache[d.input[pos + 1]];
        pos += 2;
        out = VELMOR_TRY(py::checked(PyLong_FromLongLong(v)));
        return true;
    }
    case Family::Int: {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        // A ten-byte or cut varint, or a value out of range, is left to
        // decode, which says why.
        if (!n) return false;
        auto value = int_value(tag, m);
        if (!value) return false;
        offer_int(d, *value);
        pos += 1 + n;
        out = VELMOR_TRY(py::checked(PyLong_FromLongLong(*value)));
        return true;
    }
    case Family::DecimalFloat: {
        std::uint64_t m;
        std::size_t n = read_short_varint(d.input, pos + 1, m);
        if (!n) return false;
        const double v = decimal_value(m, tag);
        offer_float(d, v);
        pos += 1 + n;
        out = VELMOR_TRY(py::checked(PyFloat_FromDouble(v)));
        return true;
    }
    case Family::None:
        out = py::Ref::new_ref(Py_None);
        pos += 1;
        return true;
    case Family::CachedString: {
        // The entry's str once made: an item's literal is made as it is
        // read, a dict key's only after its value, so a reference within
        // that value finds none yet and is left to decode.
        if (left < 2 || d.input[pos + 1] >= d.string_count) return false;
        PyObject* s = c.made_cached_string(d.input[pos + 1]);
        if (!s) return false;
        out = py::Ref::new_ref(s);
        pos += 2;
        return true;
    }
    default:
        return false;
    }
}

Result<std::size_t> build_items(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                                ParsedData::Kind kind, py::Ref& out);
Result<std::size_t> build_dict(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                               py::Ref& out);

[[gnu::always_inline]] inline Status look_at_signals(Decoder& d) {
    if (d.options.signals.due()) [[unlikely]]
        return d.converter->poll(d.options.signals);
    return {};
}

// Whether the `n` items at `pos` are all eight-byte floats that decode
// would read at `depth` without a failure.
inline bool all_floats(Decoder& d, std::size_t pos, std::size_t n, std::uint32_t depth) noexcept {
    if (n * 9 > d.input.size() - pos) return false;
    if (d.options.max_depth != 0 && depth > d.options.max_depth) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (d.input[pos + 9 * k] != tag_byte(Variant::Float)) return false;
    return true;
}

// A short list of such floats (coordinates, vectors) made without a
// dispatch per item. The signals are looked at before the list exists, so
// that the looks stay where the items' would be. Flattened: the Result of
// each interpreter call then leaves nothing to destroy out of line.
[[gnu::flatten]] Result<std::size_t> build_floats(Decoder& d, std::size_t pos, std::size_t n, py::Ref& out) {
    for (std::size_t k = 0; k < n; ++k)
        VELMOR_TRY(look_at_signals(d));
    auto list = VELMOR_TRY(py::checked(PyList_New(static_cast<Py_ssize_t>(n))));
    Filling filling(d.converter->unseen(), list.get());
    for (std::size_t k = 0; k < n; ++k, pos += 9) {
        const double v = load_float(d.input.data() + pos + 1);
        offer_float(d, v);
        auto f = VELMOR_TRY(py::checked(PyFloat_FromDouble(v)));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), f.release());
    }
    out = std::move(list);
    return pos;
}

// The empty container of tag `tag`. Flattened, as build_floats is, so that
// the Result of the interpreter call leaves nothing to destroy.
[[gnu::flatten]] Status build_empty(Converter& c, std::uint8_t tag, py::Ref& out) {
    out = VELMOR_TRY(py::checked(tag == tag_byte(Variant::EmptyList)    ? PyList_New(0)
                                 : tag == tag_byte(Variant::EmptyTuple) ? PyTuple_New(0)
                                 : tag == tag_byte(Variant::EmptySet)   ? PySet_New(nullptr)
                                                                        : PyDict_New()));
    Filling filling(c.unseen(), out.get());
    return {};
}

// An item that is not one of build_leaf's, made into its object. Short
// lists and dicts are read here as decode would read them, without its
// dispatch and a node to carry the object (kept in step with decode's
// tests for them). Out of line, so that the loops over leaves stay small.
[[gnu::noinline]] Result<std::size_t> build_other(Decoder& d, Converter& c, std::size_t pos, std::uint32_t depth,
                                                 bool depth_ok, py::Ref& out) {
    if (depth_ok && pos < d.input.size()) {
        const std::uint8_t tag = d.input[pos];
        if (tag >= kFirstOptimizedList && tag <= kLastOptimizedList && !nesting_full()) {
            if (all_floats(d, pos + 1, tag - kOptimizedListBase, depth + 1))
                return build_floats(d, pos + 1, tag - kOptimizedListBase, out);
            NestingLevel hold;
            return build_items(d, pos + 1, tag - kOptimizedListBase, depth + 1, ParsedData::Kind::List, out);
        }
        if (tag == tag_byte(Variant::Dict) && pos + 1 < d.input.size() && d.input[pos + 1] < 0x80 &&
            !nesting_full()) {
            NestingLevel hold;
            return build_dict(d, pos + 2, d.input[pos + 1], depth + 1, out);
        }
        if (tag_family(tag) == Family::EmptyContainer && !nesting_full()) {
            VELMOR_TRY(build_empty(c, tag, out));
            return pos + 1;
        }
    }
    ParsedData item;
    const std::size_t end = VELMOR_TRY(decode(d, pos, depth, item));
    out = VELMOR_TRY(c.take(item));
    return end;
}

// One item at `pos` made into its object: the new reference in `out`.
[[gnu::always_inline]] inline Result<std::size_t> build_item(Decoder& d, Converter& c, std::size_t pos,
                                                             std::uint32_t depth, bool depth_ok, py::Ref& out) {
    if (depth_ok && pos < d.input.size()) {
        const bool made = VELMOR_TRY(build_leaf(d, c, pos, out));
        if (made) return pos;
    }
    return build_other(d, c, pos, depth, depth_ok, out);
}

// The `n` items at `pos` made one by one, each handed to `put(j, ref)`,
// which may take the reference (else it is dropped) and gives a Status.
template <class Put>
[[gnu::always_inline]] inline Result<std::size_t> build_each(Decoder& d, std::size_t pos, Py_ssize_t n,
                                                             std::uint32_t depth, Put&& put) {
    Converter& c = *d.converter;
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    for (Py_ssize_t j = 0; j < n; ++j) {
        VELMOR_TRY(look_at_signals(d));
        py::Ref o;
        pos = VELMOR_TRY(build_item(d, c, pos, depth, depth_ok, o));
        VELMOR_TRY(put(j, o));
    }
    return pos;
}

// A list, tuple or set of `count` items. Kept in step with read_items, which
// reads them into the tree, and Converter::container, which makes the
// object from there.
Result<std::size_t> build_items(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                                ParsedData::Kind kind, py::Ref& out) {
    using K = ParsedData::Kind;
    if (reserve_entries(d.options, count, d.input.size() - pos, 1) != count) return fail(Error::fallback());
    const auto n = static_cast<Py_ssize_t>(count);
    OutOfSight& unseen = d.converter->unseen();
    if (kind == K::Set) {
        auto set = VELMOR_TRY(py::checked(PySet_New(nullptr)));
        Filling filling(unseen, set.get());
        ++d.hashed;
        auto end = build_each(d, pos, n, depth, [&](Py_ssize_t, py::Ref& o) -> Status {
            if (PySet_Add(set.get(), o.get()) < 0) return fail(Error::fetch());
            return {};
        });
        --d.hashed;
        pos = VELMOR_TRY(std::move(end));
        out = std::move(set);
        return pos;
    }
    const bool list = kind == K::List;
    auto seq = VELMOR_TRY(py::checked(list ? PyList_New(n) : PyTuple_New(n)));
    Filling filling(unseen, seq.get());
    pos = VELMOR_TRY(build_each(d, pos, n, depth, [&](Py_ssize_t j, py::Ref& o) -> Status {
        if (list) PyList_SET_ITEM(seq.get(), j, o.release());
        else PyTuple_SET_ITEM(seq.get(), j, o.release());
        if (d.zones.unplaced()) [[unlikely]]
            d.zones.placed(seq.get(), j, nullptr);
        return {};
    }));
    out = std::move(seq);
    return pos;
}

// A dict key whose str the converter already holds, taken without reading
// it again: a reference to a string cache entry made before, or, once the
// string cache is full (so that no text is offered to it any more), a short
// text an earlier key had. Borrowed, with `pos` moved past the key; null
// when the key takes the full decode. Kept in step with Converter::key.
[[gnu::always_inline]] inline PyObject* known_key(Decoder& d, const Converter& c, std::size_t& pos) {
    const std::size_t size = d.input.size();
    if (pos >= size) return nullptr;
    const std::uint8_t tag = d.input[pos];
    std::size_t start, n;
    if (tag > kOptimizedStringBase && tag <= kOptimizedStringBase + kOptimizedStringMax) {
        start = pos + 1;
        n = tag - kOptimizedStringBase;
    } else if (tag == tag_byte(Variant::String)) {
        if (pos + 1 >= size || d.input[pos + 1] >= 0x80) return nullptr;
        start = pos + 2;
        n = d.input[pos + 1];
    } else if (tag == tag_byte(Variant::CachedString)) {
        if (pos + 1 >= size || d.input[pos + 1] >= d.string_count) return nullptr;
        PyObject* s = c.made_cached_string(d.input[pos + 1]);
        if (s) pos += 2;
        return s;
    } else {
        return nullptr;
    }
    if (d.string_count != kCacheCapacity || n == 0 || n > Converter::kKeyMax || n > size - start)
        return nullptr;
    PyObject* s = c.known_key(reinterpret_cast<const char*>(d.input.data()) + start, n);
    if (s) {
        d.options.signals.charge(n);
        pos = start + n;
    }
    return s;
}

// Sets one pair of the dict `filling` fills, which held `zones_before`
// pending zones when it began. A pair that replaces another may drop a
// stand-in read into the dict, whose datetime would then have no place: the
// tree walk, which makes every datetime where it is read, takes such a dict.
[[gnu::always_inline]] inline Status set_pair(Decoder& d, Filling& filling, PyObject* dict, PyObject* key,
                                              PyObject* value, std::size_t zones_before) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    VELMOR_TRY(filling.set(key, value));
    if (d.zones.count() != zones_before) [[unlikely]] {
        if (PyDict_GET_SIZE(dict) == size) return fail(Error::fallback());
        if (d.zones.unplaced()) d.zones.placed(dict, 0, key);
    }
    return {};
}

// A dict of `count` pairs. Kept in step with decode_dict, which reads them
// into the tree, and Converter::container, which makes the object from there.
Result<std::size_t> build_dict(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                               py::Ref& out) {
    if (reserve_entries(d.options, count, d.input.size() - pos, 2) != count) return fail(Error::fallback());
    Converter& c = *d.converter;
    const auto n = static_cast<Py_ssize_t>(count);
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    // Room for every pair up front spares the resizes of a growing dict.
    auto dict = VELMOR_TRY(py::checked(n > 5 ? _PyDict_NewPresized(n) : PyDict_New()));
    Filling filling(c.unseen(), dict.get());
    const std::size_t zones_before = d.zones.count();
    for (Py_ssize_t j = 0; j < n; ++j) {
        VELMOR_TRY(look_at_signals(d));
        py::Ref value;
        if (PyObject* known = depth_ok ? known_key(d, c, pos) : nullptr) {
            pos = VELMOR_TRY(build_item(d, c, pos, depth, depth_ok, value));
            VELMOR_TRY(set_pair(d, filling, dict.get(), known, value.get(), zones_before));
            continue;
        }
        ParsedData key;
        ++d.hashed;
        auto k = decode(d, pos, depth, key);
        --d.hashed;
        pos = VELMOR_TRY(std::move(k));
        pos = VELMOR_TRY(build_item(d, c, pos, depth, depth_ok, value));
        const py::Ref ko = VELMOR_TRY(c.key(key, 0));
        VELMOR_TRY(set_pair(d, filling, dict.get(), ko.get(), value.get(), zones_before));
    }
    out = std::move(dict);
    return pos;
}

}  // namespace

Status stand_in_zone(Decoder& d, double ts, const ParsedData& key, ParsedData& out) {
    if (d.hashed) return fail(Error::fallback());
    // The fill-in runs zoneinfo's Python code, and a stand-in's holders are
    // being filled now.
    d.converter->unseen().hide();
    // The key's str is made here, in stream order, so that it is shared with
    // the other strs of its cache entry as the tree pass shares it.
    py::Ref k = VELMOR_TRY(d.converter->item(key, 0));
    PyObject* stand_in = VELMOR_TRY(d.zones.add(ts, std::move(k)));
    out.kind = ParsedData::Kind::Object;
    out.lent = stand_in;
    return {};
}

namespace {

// --- the tree pass --------------------------------------------------------------

// Kept in step with build_items, the building walk's twin.
Result<std::size_t> read_items(Decoder& d, std::size_t pos, std::uint64_t count, std::uint32_t depth,
                               ParsedData::Kind kind, ParsedData& out) {
    if (d.converter) {
        py::Ref o;
        auto end = build_items(d, pos, count, depth, kind, o);
        if (end) out = ParsedData::make_object(std::move(o));
        return end;
    }
    std::size_t room;
    ParsedData* slots = reserve_slots(d, count, d.input.size() - pos, 1, room);
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == room) {
            slots = VELMOR_TRY(more_slots(d, slots, i, count, pos, depth, 1, room));
        }
        ParsedData* slot = new (&slots[i]) ParsedData();
        if (d.options.signals.due()) [[unlikely]]
            VELMOR_TRY(d.options.signals.poll());
        if (depth_ok && pos < d.input.size() && read_leaf(d, pos, *slot)) continue;
        pos = VELMOR_TRY(decode(d, pos, depth, *slot));
        if (slot->kind == ParsedData::Kind::Object) [[unlikely]]
            d.lend(*slot);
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
    auto n = VELMOR_TRY(decode_varint(d.input, offset));
    return read_items(d, offset + n.read, n.value, depth, kind, out);
}

}  // namespace

Result<std::size_t> decode_list(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                ParsedData& out) {
    if (tag >= kFirstOptimizedList)
        return read_items(d, offset, tag - kOptimizedListBase, depth, ParsedData::Kind::List, out);
    return read_counted_items(d, offset, depth, ParsedData::Kind::List, out);
}

Result<std::size_t> decode_set(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    return read_counted_items(d, offset, depth, ParsedData::Kind::Set, out);
}

Result<std::size_t> decode_tuple(Decoder& d, std::size_t offset, std::uint8_t tag, std::uint32_t depth,
                                 ParsedData& out) {
    if (tag != tag_byte(Variant::Tuple))
        return read_items(d, offset, tag - kOptimizedTupleBase, depth, ParsedData::Kind::Tuple, out);
    return read_counted_items(d, offset, depth, ParsedData::Kind::Tuple, out);
}

// Kept in step with build_dict, the building walk's twin.
Result<std::size_t> decode_dict(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    auto n = VELMOR_TRY(decode_varint(d.input, offset));
    std::uint64_t count = n.value;
    std::size_t pos = offset + n.read;
    if (d.converter) {
        py::Ref o;
        auto end = build_dict(d, pos, count, depth, o);
        if (end) out = ParsedData::make_object(std::move(o));
        return end;
    }
    std::size_t room;
    ParsedData* slots = reserve_slots(d, count, d.input.size() - pos, 2, room);
    const bool depth_ok = d.options.max_depth == 0 || depth <= d.options.max_depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == room) {
            slots = VELMOR_TRY(more_slots(d, slots, i, count, pos, depth, 2, room));
        }
        ParsedData* key = new (&slots[2 * i]) ParsedData();
        ParsedData* value = new (&slots[2 * i + 1]) ParsedData();
        if (d.options.signals.due()) [[unlikely]]
            VELMOR_TRY(d.options.signals.poll());
        pos = VELMOR_TRY(decode(d, pos, depth, *key));
        if (key->kind == ParsedData::Kind::Object) [[unlikely]]
            d.lend(*key);
        if (depth_ok && pos < d.input.size() && read_leaf(d, pos, *value)) continue;
        pos = VELMOR_TRY(decode(d, pos, depth, *value));
        if (value->kind == ParsedData::Kind::Object) [[unlikely]]
            d.lend(*value);
    }
    out.kind = ParsedData::Kind::Dict;
    out.children = slots;
    out.len = static_cast<std::size_t>(count);
    return pos;
}

}  // namespace velmor::dec
