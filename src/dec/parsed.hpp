// The decoded value tree: what the readers return for one value, before any
// Python object exists.
//
// Nodes are small plain records. The decoder places a whole tree in one
// Arena: a container's items sit in one contiguous block, and texts point
// either into the call's input (which outlives the tree) or into the arena,
// so dropping a tree costs nothing per node. Nodes made by the factory
// functions instead own their storage on the heap and release it (and their
// items) when they go away; the explainer builds trees that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "mem/alloc.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

struct ParsedData;
using Items = Vec<ParsedData>;

struct ParsedData {
    enum class Kind : std::uint8_t {
        None,
        True,
        False,
        EmptyBytes,
        Bytes,
        Int,
        Float,
        String,
        DateTime,
        DateTimeOffset,
        DateTimeIana,
        // A value the decoder already made into its Python object (a
        // container the building walk built while reading, a compressed
        // text's str); the node holds the reference while kOwned is set,
        // else it lends an object that the decoder holds (see Decoder::lend).
        Object,
        List,
        Tuple,
        Set,
        Dict,
    };

    // Flags.
    static constexpr std::uint8_t kOwned = 1;   // text or items are heap storage of this node
    static constexpr std::uint8_t kAscii = 2;   // the text is pure ASCII
    static constexpr std::uint8_t kCached = 4;  // the text is string cache entry `cache_index`
    // The widest character of a validated non-ASCII text (0: not known).
    static constexpr std::uint8_t kWidthMask = 24;
    static constexpr std::uint8_t kWidth1 = 8;   // some character in U+0080..U+00FF, none above
    static constexpr std::uint8_t kWidth2 = 16;  // some character in U+0100..U+FFFF, none above
    static constexpr std::uint8_t kWidth4 = 24;  // some character above U+FFFF
    static constexpr std::uint8_t kTextFlags = kAscii | kWidthMask;

    Kind kind = Kind::None;
    std::uint8_t flags = 0;
    std::uint8_t cache_index = 0;
    // String, Bytes, DateTimeIana: the byte length; List, Tuple, Set: the
    // item count; Dict: the pair count.
    std::size_t len = 0;
    union {
        // Int: the value; DateTimeOffset: the offset in seconds.
        std::int64_t i = 0;
        // String, Bytes, DateTimeIana: the bytes.
        const char* ptr;
        // List, Tuple, Set: len items; Dict: key, value, key, value, ...
        ParsedData* children;
        // Object: the reference, held while kOwned is set (made in place
        // by make_object, dropped by release_object or with the node);
        // without kOwned, `lent` is a borrowed one instead.
        py::Ref obj;
        PyObject* lent;
    };
    // Float: the value; DateTime*: the timestamp.
    double f = 0.0;

    ParsedData() noexcept {}
    ParsedData(const ParsedData&) = delete;
    ParsedData& operator=(const ParsedData&) = delete;
    ParsedData(ParsedData&& o) noexcept { steal(o); }
    ParsedData& operator=(ParsedData&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~ParsedData() { release(); }

    bool is_container() const noexcept { return kind >= Kind::List; }
    bool has_text() const noexcept {
        return kind == Kind::String || kind == Kind::Bytes || kind == Kind::DateTimeIana;
    }
    // String, Bytes, DateTimeIana.
    std::string_view text() const noexcept { return {ptr, len}; }
    // List, Tuple, Set: the items; Dict: keys and values interleaved.
    std::span<const ParsedData> items() const noexcept {
        return {children, kind == Kind::Dict ? 2 * len : len};
    }
    std::span<ParsedData> items() noexcept { return {children, kind == Kind::Dict ? 2 * len : len}; }

    // Factories; the nodes they make own their storage.
    static ParsedData of(Kind k) noexcept {
        ParsedData d;
        d.kind = k;
        if (d.has_text()) d.ptr = "";
        else if (d.is_container()) d.children = nullptr;
        return d;
    }
    static ParsedData make_int(std::int64_t v) noexcept {
        ParsedData d = of(Kind::Int);
        d.i = v;
        return d;
    }
    static ParsedData make_float(double v) noexcept {
        ParsedData d = of(Kind::Float);
        d.f = v;
        return d;
    }
    static ParsedData make_string(std::string_view t) { return owned_text(Kind::String, t); }
    static ParsedData make_object(py::Ref o) noexcept {
        ParsedData d = of(Kind::Object);
        new (&d.obj) py::Ref(std::move(o));
        d.flags |= kOwned;
        return d;
    }
    // An owned Object node's reference, handed over: the node is left empty
    // (None).
    py::Ref release_object() noexcept {
        py::Ref o = std::move(obj);
        obj.~Ref();
        kind = Kind::None;
        flags = 0;
        i = 0;
        return o;
    }
    // The same, but the node goes on lending the object to its readers.
    py::Ref lend_object() noexcept {
        PyObject* p = obj.get();
        py::Ref o = std::move(obj);
        obj.~Ref();
        lent = p;
        flags &= static_cast<std::uint8_t>(~kOwned);
        return o;
    }
    // Object: the object, owned or lent (borrowed).
    PyObject* object() const noexcept { return flags & kOwned ? obj.get() : lent; }
    static ParsedData make_bytes(std::string_view b) { return owned_text(Kind::Bytes, b); }
    static ParsedData make_datetime(double ts) noexcept {
        ParsedData d = of(Kind::DateTime);
        d.f = ts;
        return d;
    }
    static ParsedData make_datetime_offset(double ts, std::int64_t offset) noexcept {
        ParsedData d = of(Kind::DateTimeOffset);
        d.f = ts;
        d.i = offset;
        return d;
    }
    static ParsedData make_datetime_iana(double ts, std::string_view key) {
        ParsedData d = owned_text(Kind::DateTimeIana, key);
        d.f = ts;
        return d;
    }
    // List, Tuple, Set: the items in stream order; Dict: key, value, key,
    // value, ... in stream order (so an even number of items).
    static ParsedData make_container(Kind k, Items items) {
        ParsedData d = of(k);
        std::size_t n = items.size();
        d.len = k == Kind::Dict ? n / 2 : n;
        if (n == 0) return d;
        auto* block = static_cast<ParsedData*>(mem::alloc_or_throw(n * sizeof(ParsedData)));
        for (std::size_t j = 0; j < n; ++j) new (&block[j]) ParsedData(std::move(items[j]));
        d.children = block;
        d.flags |= kOwned;
        return d;
    }

private:
    static ParsedData owned_text(Kind k, std::string_view t) {
        ParsedData d = of(k);
        d.len = t.size();
        if (t.empty()) return d;
        char* p = static_cast<char*>(mem::alloc_or_throw(t.size()));
        std::memcpy(p, t.data(), t.size());
        d.ptr = p;
        d.flags |= kOwned;
        return d;
    }
    void steal(ParsedData& o) noexcept {
        kind = o.kind;
        flags = o.flags;
        cache_index = o.cache_index;
        len = o.len;
        if (o.kind == Kind::Object && (o.flags & kOwned)) new (&obj) py::Ref(std::move(o.obj));
        else i = o.i;  // the whole payload word
        f = o.f;
        o.flags &= static_cast<std::uint8_t>(~kOwned);
    }
    void release() noexcept {
        if (!(flags & kOwned)) return;
        if (kind == Kind::Object) {
            obj.~Ref();
        } else if (is_container()) {
            std::size_t n = kind == Kind::Dict ? 2 * len : len;
            for (std::size_t j = 0; j < n; ++j) children[j].~ParsedData();
            mem::free(children);
        } else {
            mem::free(const_cast<char*>(ptr));
        }
        flags &= static_cast<std::uint8_t>(~kOwned);
    }
};

static_assert(sizeof(py::Ref) == sizeof(PyObject*));
static_assert(sizeof(ParsedData) == 32);

// Bump storage for one decoded tree: node blocks and copied bytes. Nothing
// in it is released piecemeal; the whole arena goes when the call ends.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        while (head_) {
            Chunk* next = head_->next;
            mem::free_block(head_, head_->size);
            head_ = next;
        }
    }

    // Room for n nodes, left uninitialised (the decoder writes each slot).
    ParsedData* nodes(std::size_t n) {
        return static_cast<ParsedData*>(alloc(n * sizeof(ParsedData), alignof(ParsedData)));
    }
    char* bytes(std::size_t n) { return static_cast<char*>(alloc(n, 1)); }

    void* alloc(std::size_t n, std::size_t align) {
        std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
        if (cur_ && n <= static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(end_) - p)) {
            cur_ = reinterpret_cast<char*>(p + n);
            return reinterpret_cast<void*>(p);
        }
        return refill(n, align);
    }

private:
    // Chunks of a MiB or more are mappings of their own (see alloc_block).
    struct alignas(16) Chunk {
        Chunk* next;
        std::size_t size;
    };
    void* refill(std::size_t n, std::size_t align) {
        std::size_t want = next_size_;
        if (want < n + align + sizeof(Chunk)) want = n + align + sizeof(Chunk);
        if (want < n) throw std::bad_alloc();
        auto* c = static_cast<Chunk*>(mem::alloc_block(want));
        c->next = head_;
        c->size = want;
        head_ = c;
        cur_ = reinterpret_cast<char*>(c + 1);
        end_ = reinterpret_cast<char*>(c) + want;
        if (next_size_ < (std::size_t{1} << 24)) next_size_ *= 2;
        std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
        cur_ = reinterpret_cast<char*>(p + n);
        return reinterpret_cast<void*>(p);
    }

    Chunk* head_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::size_t next_size_ = 16384;
};

}  // namespace velmor::dec
