// A sequence that grows by chunks and never moves its entries, for records
// that pile up over one call: a vector's growth holds the old and the new
// copy at once, twice the records at its peak.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "mem/alloc.hpp"

namespace velmor {

template <class T>
class Chunked {
public:
    Chunked() = default;
    Chunked(Chunked&& o) noexcept
        : chunks_(std::move(o.chunks_)),
          cur_(std::exchange(o.cur_, nullptr)),
          end_(std::exchange(o.end_, nullptr)),
          size_(std::exchange(o.size_, 0)) {}
    Chunked& operator=(Chunked&& o) noexcept {
        if (this != &o) {
            clear();
            chunks_ = std::move(o.chunks_);
            cur_ = std::exchange(o.cur_, nullptr);
            end_ = std::exchange(o.end_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    Chunked(const Chunked&) = delete;
    Chunked& operator=(const Chunked&) = delete;
    ~Chunked() { clear(); }

    // A new entry at the end, value-initialised.
    [[gnu::always_inline]] T& emplace_back() {
        if (cur_ == end_) [[unlikely]]
            add_chunk();
        T* p = new (cur_) T();
        ++cur_;
        ++size_;
        return *p;
    }
    std::size_t size() const noexcept { return size_; }

    // f(entry) for every entry, first to last, until f gives a failure
    // (a false-valued result), which is returned.
    template <class F>
    auto each(F&& f) -> decltype(f(std::declval<T&>())) {
        for (Chunk& c : chunks_)
            for (T *p = c.items, *e = filled_end(c); p != e; ++p)
                if (auto r = f(*p); !r) return r;
        return {};
    }

private:
    // Every chunk is full but the last, which is filled up to cur_.
    struct Chunk {
        T* items;
        std::size_t cap;
    };
    T* filled_end(const Chunk& c) const noexcept { return &c == &chunks_.back() ? cur_ : c.items + c.cap; }
    // Chunks double from 16 entries while they stay on the heap; then they
    // are 4 MiB: mapped blocks of their own, in whole huge pages, so that a
    // fresh chunk costs two page faults rather than a thousand.
    static constexpr std::size_t kFullChunk = (std::size_t{4} << 20) / sizeof(T);

    [[gnu::noinline]] void add_chunk() {
        std::size_t cap = chunks_.empty() ? 16 : chunks_.back().cap * 2;
        if (cap * sizeof(T) >= mem::kMappedBlock) cap = kFullChunk;
        chunks_.reserve(chunks_.size() + 1);
        T* items = static_cast<T*>(mem::alloc_block(cap * sizeof(T)));
        chunks_.push_back(Chunk{items, cap});
        cur_ = items;
        end_ = items + cap;
    }
    void clear() noexcept {
        for (Chunk& c : chunks_) {
            for (T *p = c.items, *e = filled_end(c); p != e; ++p) p->~T();
            mem::free_block(c.items, c.cap * sizeof(T));
        }
        chunks_.clear();
        cur_ = end_ = nullptr;
        size_ = 0;
    }

    Vec<Chunk> chunks_;
    T* cur_ = nullptr;  // the next entry's place in the last chunk
    T* end_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace velmor
