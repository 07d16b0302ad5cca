// The decoded value tree: what the readers return for one value. Its nodes
// are native records but for Object nodes, which carry a Python object the
// decoder made as it read (a compressed text's str, a container of the
// building walk).
//
// Nodes are small plain records. The decoder places a whole tree in one
// Arena: a container's items sit in one contiguous block, and texts point
// either into the call's input (which outlives the tree) or into the arena,
// so dropping a tree costs nothing per node. The one node that owns
// anything is an Object node, which may hold a Python reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "mem/alloc.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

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
    static constexpr std::uint8_t kOwned = 1;   // Object: the node holds the reference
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

    // An Object node that holds `o`.
    static ParsedData make_object(py::Ref o) noexcept {
        ParsedData d;
        d.kind = Kind::Object;
        new (&d.obj) py::Ref(std::move(o));
        d.flags = kOwned;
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

private:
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
        obj.~Ref();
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
