// The module's own heap: every buffer, arena, vector and text of the engines
// is allocated here, and so are the codec's stream records. It lives on
// mimalloc; in the sanitizer build it goes to malloc instead, which the
// sanitizer instruments, so that an overflow of any of them is caught.
// Python objects come from the interpreter; zlib-ng allocates its own state
// (window and tables) with malloc; an Error's record, the texts of errors
// and the memory probe's cgroup paths come from the C++ heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef VELMOR_SANITIZED
#include <cstdlib>
#else
#include <mimalloc.h>
#endif

namespace velmor {

namespace mem {

// Null when the memory is not there; never aborts.
#ifdef VELMOR_SANITIZED
inline void* alloc(std::size_t n) noexcept { return std::malloc(n ? n : 1); }
inline void* zalloc(std::size_t n) noexcept { return std::calloc(n ? n : 1, 1); }
inline void* realloc(void* p, std::size_t n) noexcept { return std::realloc(p, n ? n : 1); }
inline void free(void* p) noexcept { std::free(p); }

class CallHeap {};
#else
// Bytes asked of the heap on this thread, ever (wrapping is harmless).
[[gnu::tls_model("initial-exec")]] inline thread_local std::size_t t_asked = 0;

inline void* alloc(std::size_t n) noexcept {
    t_asked += n;
    return mi_malloc(n);
}
inline void* zalloc(std::size_t n) noexcept {
    t_asked += n;
    return mi_zalloc(n);
}
inline void* realloc(void* p, std::size_t n) noexcept {
    t_asked += n;
    return mi_realloc(p, n);
}
inline void free(void* p) noexcept { mi_free(p); }

// Gives the heap's free pages back to the system.
void give_back() noexcept;

// Spans one call of a module function. The heap keeps the pages of freed
// blocks for later allocations, and without any would keep them for good: a
// call that grew a buffer to 100 MiB left twice that resident. A call that
// asked for less than kKept can have left no more than that, which the next
// calls reuse; past it, the call's end gives the free pages back (small
// calls never pay for that walk of the heap).
class CallHeap {
public:
    static constexpr std::size_t kKept = std::size_t{64} << 20;

    CallHeap() noexcept : start_(t_asked) {}
    CallHeap(const CallHeap&) = delete;
    CallHeap& operator=(const CallHeap&) = delete;
    ~CallHeap() {
        if (t_asked - start_ >= kKept) [[unlikely]]
            give_back();
    }

private:
    std::size_t start_;
};
#endif

// alloc() or std::bad_alloc, which the call boundary turns into MemoryError.
inline void* alloc_or_throw(std::size_t n) {
    void* p = mem::alloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

// Blocks from this size on get a mapping of their own, which goes back to
// the system whole, address space and all, when the block is freed. The heap
// keeps the address space of the arenas it reserved for the process's life
// (only their pages go back), so a call that held a few GiB of tree nodes or
// vectors would leave that much reserved for good, and a later allocation
// under an address-space limit could fail for it.
inline constexpr std::size_t kMappedBlock = std::size_t{1} << 20;

// A block of n bytes (n >= kMappedBlock) in a mapping of its own, or
// std::bad_alloc; unmap_block takes the same n. In the sanitizer build both
// go to the instrumented heap.
void* map_block(std::size_t n);
void unmap_block(void* p, std::size_t n) noexcept;

// A block of n bytes that goes back whole when freed with the same n:
// mapped from kMappedBlock on, else from the heap.
inline void* alloc_block(std::size_t n) { return n >= kMappedBlock ? map_block(n) : alloc_or_throw(n); }
inline void free_block(void* p, std::size_t n) noexcept {
    if (n >= kMappedBlock) unmap_block(p, n);
    else mem::free(p);
}

// The containers' allocators: `Allocator` for containers that may grow
// large (vectors of a call's records), whose big blocks are mappings of their
// own, and `SmallAllocator` for those that stay small (texts, lines of a
// trace), always the heap. They throw std::bad_alloc themselves: mimalloc's
// own C++ entry points, built as C, end the process when memory runs out.
template <class T, bool kMapsLarge>
struct BlockAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BlockAllocator<U, kMapsLarge>;
    };
    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U, kMapsLarge>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if constexpr (kMapsLarge) return static_cast<T*>(alloc_block(n * sizeof(T)));
        else return static_cast<T*>(alloc_or_throw(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (kMapsLarge) free_block(p, n * sizeof(T));
        else mem::free(p);
    }
    template <class U>
    friend bool operator==(const BlockAllocator&, const BlockAllocator<U, kMapsLarge>&) noexcept {
        return true;
    }
};
template <class T>
using Allocator = BlockAllocator<T, true>;
template <class T>
using SmallAllocator = BlockAllocator<T, false>;

}  // namespace mem

template <class T>
using Vec = std::vector<T, mem::Allocator<T>>;

// A call's fixed table of N entries, on this heap rather than in a frame:
// the entry frames of a call stay small on any thread stack. Made on first
// use, so that calls that never need it pay nothing for it; its entries are
// default-initialised (so left as they come for plain records).
template <class T, std::size_t N>
class HeapTable {
public:
    HeapTable() noexcept = default;
    HeapTable(HeapTable&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    HeapTable(const HeapTable&) = delete;
    HeapTable& operator=(const HeapTable&) = delete;
    ~HeapTable() {
        if (!p_) return;
        for (std::size_t i = 0; i < N; ++i) p_[i].~T();
        mem::free(p_);
    }

    // The entries, made now if they were not yet.
    T* get() {
        if (!p_) [[unlikely]] make();
        return p_;
    }
    T& operator[](std::size_t i) { return get()[i]; }
    // The entries, or null while they were never made.
    T* made() const noexcept { return p_; }

private:
    [[gnu::noinline]] void make() {
        T* p = static_cast<T*>(mem::alloc_or_throw(N * sizeof(T)));
        for (std::size_t i = 0; i < N; ++i) new (&p[i]) T;
        p_ = p;
    }
    T* p_ = nullptr;
};
using Text = std::basic_string<char, std::char_traits<char>, mem::SmallAllocator<char>>;

// A growable run of bytes with realloc growth; the engines' output buffer.
class ByteBuf {
public:
    ByteBuf() = default;
    explicit ByteBuf(std::size_t capacity) { reserve(capacity); }
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;
    ByteBuf(ByteBuf&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)), mapped_(std::exchange(o.mapped_, false)) {}
    ByteBuf& operator=(ByteBuf&& o) noexcept {
        if (this != &o) {
            drop();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
            mapped_ = std::exchange(o.mapped_, false);
        }
        return *this;
    }
    ~ByteBuf() { drop(); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

    void reserve(std::size_t want) {
        if (want <= cap_) return;
#ifndef VELMOR_SANITIZED
        if (want >= kMappedFrom) return reserve_mapped(want);
#endif
        void* p = mem::realloc(data_, want);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = want;
    }
    void append(const void* src, std::size_t n) {
        if (n == 0) return;  // src may be null then
        if (cap_ - size_ < n) grow(n);
        std::memcpy(data_ + size_, src, n);
        size_ += n;
    }
    void push(std::uint8_t b) {
        if (size_ == cap_) grow(1);
        data_[size_++] = b;
    }
    // Room for n more bytes; the caller writes them and calls commit(n).
    std::uint8_t* tail(std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }
    void clear() noexcept { size_ = 0; }

private:
    // From this size on the bytes live in a mapping of their own, which
    // grows by moving pages (mremap) instead of copying them: a stream or a
    // trace of hundreds of MB would otherwise be copied whole at every
    // growth, each copy a stretch of seconds in which no signal is looked at.
    // The mapping is made in whole huge pages and asks the kernel for them
    // (see reserve_mapped): a fresh page costs a fault and a zeroing either
    // way, and one fault per 2 MiB instead of per 4 KiB is most of that cost.
    // Below this size the heap is faster, as long as it still holds the pages
    // of the last call's buffer; but it gives them back once they have lain
    // free for a few milliseconds (mimalloc's purge delay), and a call slower
    // than that, or a call after a pause, finds them gone and faults the whole
    // growth chain in again, 4 KiB at a time. Around 4 MiB the mapping costs
    // what the heap costs at its best, calls in a tight loop (measured).
    // (The sanitizer build keeps every buffer on the instrumented heap.)
    static constexpr std::size_t kMappedFrom = std::size_t{4} << 20;

    void grow(std::size_t extra) {
        std::size_t want = size_ + extra;
        if (want < size_) throw std::bad_alloc();
        std::size_t next = cap_ < 64 ? 64 : cap_ + cap_ / 2;
        reserve(next > want ? next : want);
    }
    void reserve_mapped(std::size_t want);
    void drop() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
    bool mapped_ = false;
};

}  // namespace velmor
