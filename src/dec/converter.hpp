// The Python objects of decoded values. A Converter lives for one reading
// call and makes its objects depth first and in stream order: from a whole
// decoded tree (into_pyobject), or item by item while the decoder reads,
// when it builds the containers itself. Two kinds come from elsewhere: the
// str of a compressed text, made as the text is inflated (dec/scalars.cpp),
// and on the building walk a datetime in a named zone, made in the fill-in
// once the stream is read (dec/zones.hpp).
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "dec/out_of_sight.hpp"
#include "dec/parsed.hpp"
#include "dec/str_objects.hpp"
#include "format/options.hpp"
#include "format/tables.hpp"
#include "format/tags.hpp"
#include "mem/alloc.hpp"
#include "py/datetime.hpp"
#include "py/error.hpp"
#include "py/stack.hpp"
#include "py/signals.hpp"
#include "py/state.hpp"
#include "py/type_name.hpp"

namespace velmor::dec {


[[gnu::cold, gnu::noinline]] inline Error conversion_nesting_exceeded(std::uint32_t nesting) {
    return Error::recursion_error(nesting_text("converting", nesting >= kNestingLimit));
}

// Pauses the cyclic collector while a call makes its objects: they are
// neither garbage nor cycles, so a collection that their allocations set
// off would only slow the call. Safety does not rest on it, and Python code never sees it: the
// only such code that runs meanwhile, signal handlers, runs with the pause
// lifted, and whatever state they leave the collector in is the one the call
// ends with. Not used while other Python code may run (zoneinfo's).
class GcPause {
public:
    explicit GcPause(bool pause) noexcept : paused_(pause && PyGC_Disable()) {}
    ~GcPause() {
        if (paused_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

    // Runs `python` (code that may run Python code) with the collector as
    // the caller left it, then pauses it again unless that code disabled it.
    template <class F>
    auto lifted(F&& python) {
        if (!paused_) return python();
        PyGC_Enable();
        auto r = python();
        paused_ = PyGC_Disable();
        return r;
    }

private:
    bool paused_;
};

// The datetime at `ts` in the zone that `zone_info` (zoneinfo.ZoneInfo)
// gives for the str `key`. `api_imported`: the datetime API is known to be
// imported already (the building walk reads no datetime before it is).
inline Result<py::Ref> zoned_datetime(PyObject* zone_info, PyObject* key, double ts, bool api_imported = false) {
    auto zone = VELMOR_TRY(py::checked(PyObject_CallOneArg(zone_info, key)));
    if (!api_imported) VELMOR_TRY(py::import_datetime_api());
    if (!py::is_tzinfo(zone.get()))
        return fail(Error::type_error("'" + py::type_qualname(Py_TYPE(zone.get())) +
                                      "' object is not an instance of 'tzinfo'"));
    return py::datetime_from_timestamp_in_zone(ts, zone.get());
}

class Converter {
public:
    // The collector pauses while the converter lives, unless Python code
    // other than signal handlers may run meanwhile.
    explicit Converter(bool python_may_run) noexcept : unseen_(python_may_run), gc_(!python_may_run) {}
    Converter(const Converter&) = delete;

    // The common leaves inline; everything else through convert(), which
    // hands them back here.
    Result<py::Ref> item(const ParsedData& n, std::uint32_t nesting) {
        using K = ParsedData::Kind;
        switch (n.kind) {
        case K::Float:
            return py::checked(PyFloat_FromDouble(n.f));
        case K::Int:
            return py::checked(PyLong_FromLongLong(n.i));
        case K::String:
            return string(n);
        case K::None:
            return py::Ref::new_ref(Py_None);
        default:
            return convert(n, nesting);
        }
    }

    // The same for a node the caller is done with: an object the decoder
    // made changes hands instead of being shared.
    Result<py::Ref> take(ParsedData& n) {
        if (n.kind == ParsedData::Kind::Object)
            return n.flags & ParsedData::kOwned ? n.release_object() : py::Ref::new_ref(n.lent);
        return item(n, 0);
    }

    Result<py::Ref> convert(const ParsedData& n, std::uint32_t nesting) {
        using K = ParsedData::Kind;
        switch (n.kind) {
        case K::None:
        case K::Int:
        case K::Float:
        case K::String:
            return item(n, nesting);
        case K::True:
            return py::Ref::new_ref(Py_True);
        case K::False:
            return py::Ref::new_ref(Py_False);
        case K::EmptyBytes:
            return py::checked(PyBytes_FromStringAndSize(nullptr, 0));
        case K::Bytes:
            signals_.charge(n.len);
            return py::checked(PyBytes_FromStringAndSize(n.ptr, static_cast<Py_ssize_t>(n.len)));
        case K::DateTime:
            before_datetime_api();
            return py::naive_datetime_from_timestamp(n.f);
        case K::DateTimeOffset: {
            before_datetime_api();
            auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n.i)));
            auto zone = VELMOR_TRY(py::timezone_from_offset(seconds));
            return py::datetime_from_timestamp_at_offset(n.f, zone.get(), seconds);
        }
        case K::DateTimeIana:
            return datetime_iana(n);
        case K::Object:
            return py::Ref::new_ref(n.object());
        case K::List:
        case K::Tuple:
        case K::Set:
        case K::Dict:
            // The decoder bounds the tree's depth as this does, so what it
            // read converts; the stack may still run out first, as the
            // conversion's frames are larger than the decoder's.
            if (nesting >= kNestingLimit || stack_exhausted()) [[unlikely]]
                return fail(conversion_nesting_exceeded(nesting));
            return container(n, nesting + 1);
        }
        throw_internal_error("unknown node kind");
    }

    // Dict keys repeat: short ones share one str object per call, which also
    // keeps their hash computed once. Kept in step with known_key, which
    // finds them while the building walk reads.
    Result<py::Ref> key(const ParsedData& n, std::uint32_t nesting) {
        if (n.kind != ParsedData::Kind::String || (n.flags & ParsedData::kCached) || n.len > kKeyMax)
            return item(n, nesting);
        KeySlot* keys = keys_.get();
        std::size_t i = key_hash(n.ptr, n.len) & (kKeySlots - 1);
        for (std::size_t probe = 0; probe < 4; ++probe, i = (i + 1) & (kKeySlots - 1)) {
            KeySlot& k = keys[i];
            if (!k.obj) {
                py::Ref s = VELMOR_TRY(make_str(n.ptr, n.len, n.flags & ParsedData::kTextFlags));
                k = KeySlot{n.ptr, n.len, s};
                return s;
            }
            if (k.len == n.len && same_bytes(k.ptr, n.ptr, n.len)) return k.obj;
        }
        return item(n, nesting);
    }

    // The str of a short dict key whose bytes an earlier key of the call
    // had, as key() finds it, or null (key() then makes or finds it): those
    // bytes were read and checked then, and gave the same text.
    PyObject* known_key(const char* p, std::size_t n) const noexcept {
        const KeySlot* keys = keys_.made();
        if (!keys) return nullptr;
        std::size_t i = key_hash(p, n) & (kKeySlots - 1);
        for (std::size_t probe = 0; probe < 4; ++probe, i = (i + 1) & (kKeySlots - 1)) {
            const KeySlot& k = keys[i];
            if (!k.obj) return nullptr;
            if (k.len == n && same_bytes(k.ptr, p, n)) return k.obj.get();
        }
        return nullptr;
    }

    // The str of string cache entry `i` once made, or null (borrowed).
    PyObject* made_cached_string(std::uint8_t i) const noexcept {
        const py::Ref* made = strings_.made();
        return made ? made[i].get() : nullptr;
    }

    static constexpr std::size_t kKeyMax = 64;

    // The containers of the call, out of the collector's sight until its
    // value is whole (see out_of_sight.hpp).
    OutOfSight& unseen() noexcept { return unseen_; }

    // Looks at the signals for `check` (this conversion's own, or the
    // decoder's while it builds the containers): handlers may run.
    [[gnu::cold, gnu::noinline]] Status poll(py::SignalCheck& check) {
        unseen_.hide();
        return gc_.lifted([&] { return check.poll(); });
    }

private:
    // The first use of the datetime API imports it, which runs Python code.
    void before_datetime_api() noexcept {
        if (!py::datetime_api_imported()) [[unlikely]]
            unseen_.hide();
    }

    // One unit of work per item, one per byte of a text or byte string.
    Status item_done() {
        if (signals_.due()) [[unlikely]]
            return poll(signals_);
        return {};
    }

    // Every node that names the same string cache entry gets the same str.
    Result<py::Ref> string(const ParsedData& n) {
        signals_.charge(n.len);
        std::uint8_t text = n.flags & ParsedData::kTextFlags;
        if (!(n.flags & ParsedData::kCached)) return make_str(n.ptr, n.len, text);
        py::Ref& slot = strings_[n.cache_index];
        if (!slot) slot = VELMOR_TRY(make_str(n.ptr, n.len, text));
        return slot;
    }

    struct KeySlot {
        const char* ptr;
        std::size_t len;
        py::Ref obj;
    };
    static constexpr std::size_t kKeySlots = 1024;

    static std::uint64_t key_hash(const char* p, std::size_t n) noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 29;
            p += 8;
            n -= 8;
        }
        if (n) h = (h ^ tail_word(p, n)) * 0x94d049bb133111ebull;
        return h ^ (h >> 32);
    }
    // The last 1..7 bytes as a little-endian word, zero above them: read
    // whole, since a copy of a variable length is a byte loop whose stores
    // the load of the word then waits for.
    static std::uint64_t tail_word(const char* p, std::size_t n) noexcept {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, b, 4);
            std::memcpy(&hi, b + n - 4, 4);
            return lo | (std::uint64_t{hi} << (8 * (n - 4)));
        }
        return b[0] | (std::uint64_t{b[n / 2]} << (8 * (n / 2))) | (std::uint64_t{b[n - 1]} << (8 * (n - 1)));
    }

    Result<py::Ref> datetime_iana(const ParsedData& n) {
        PyObject* cls = VELMOR_TRY(py::lazy(py::Lazy::ZoneInfo));
        auto key = VELMOR_TRY(string(n));
        return zoned_datetime(cls, key.get(), n.f);
    }

    // Kept in step with the building walk's build_items and build_dict,
    // which make the same objects while they read.
    Result<py::Ref> container(const ParsedData& n, std::uint32_t nesting) {
        using K = ParsedData::Kind;
        const ParsedData* items = n.children;
        const auto count = static_cast<Py_ssize_t>(n.len);
        switch (n.kind) {
        case K::List:
        case K::Tuple: {
            const bool list = n.kind == K::List;
            auto seq = VELMOR_TRY(py::checked(list ? PyList_New(count) : PyTuple_New(count)));
            Filling filling(unseen_, seq.get());
            for (Py_ssize_t j = 0; j < count; ++j) {
                VELMOR_TRY(item_done());
                auto item = VELMOR_TRY(this->item(items[j], nesting));
                if (list) PyList_SET_ITEM(seq.get(), j, item.release());
                else PyTuple_SET_ITEM(seq.get(), j, item.release());
            }
            return seq;
        }
        case K::Set: {
            auto set = VELMOR_TRY(py::checked(PySet_New(nullptr)));
            Filling filling(unseen_, set.get());
            for (Py_ssize_t j = 0; j < count; ++j) {
                VELMOR_TRY(item_done());
                auto item = VELMOR_TRY(this->item(items[j], nesting));
                if (PySet_Add(set.get(), item.get()) < 0) return fail(Error::fetch());
            }
            return set;
        }
        default: {
            // Room for every pair up front spares the resizes of a growing dict.
            auto dict = VELMOR_TRY(py::checked(count > 5 ? _PyDict_NewPresized(count) : PyDict_New()));
            Filling filling(unseen_, dict.get());
            for (Py_ssize_t j = 0; j < count; ++j) {
                VELMOR_TRY(item_done());
                auto key = VELMOR_TRY(this->key(items[2 * j], nesting));
                auto value = VELMOR_TRY(item(items[2 * j + 1], nesting));
                VELMOR_TRY(filling.set(key.get(), value.get()));
            }
            return dict;
        }
        }
    }

    // Per-call tables, off the native stack; a slot is in use once its
    // reference is set.
    HeapTable<py::Ref, kCacheCapacity> strings_;
    HeapTable<KeySlot, kKeySlots> keys_;
    OutOfSight unseen_;
    py::SignalCheck signals_;
    GcPause gc_;
};

}  // namespace velmor::dec
