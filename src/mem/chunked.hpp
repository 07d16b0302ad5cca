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
    Chunked(Chunked&& o) noexcept : chunks_(std::move(o.chunks_)), size_(std::exchange(o.size_, 0)) {}
    Chunked& operator=(Chunked&& o) noexcept {
        if (this != &o) {
            clear();
            chunks_ = std::move(o.chunks_);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    Chunked(const Chunked&) = delete;
    Chunked& operator=(const Chunked&) = delete;
    ~Chunked() { clear(); }

    // A new entry at the end, value-initialised.
    T& emplace_back() {
        if (chunks_.empty() || chunks_.back().used == chunks_.back().cap) add_chunk();
        Chunk& c = chunks_.back();
        T* p = new (&c.items[c.used]) T();
        ++c.used;
        ++size_;
        return *p;
    }
    std::size_t size() const noexcept { return size_; }

    // f(entry) for every entry, first to last, until f gives a failure
    // (a false-valued result), which is returned.
    template <class F>
    auto each(F&& f) -> decltype(f(std::declval<T&>())) {
        for (Chunk& c : chunks_)
            for (std::size_t i = 0; i < c.used; ++i)
                if (auto r = f(c.items[i]); !r) return r;
        return {};
    }

private:
    struct Chunk {
        T* items;
        std::size_t cap, used;
    };
    // Chunks double from 16 entries while they stay on the heap; then they
    // are 4 MiB: mapped blocks of their own, in whole huge pages, so that a
    // fresh chunk costs two page faults rather than a thousand.
    static constexpr std::size_t kFullChunk = (std::size_t{4} << 20) / sizeof(T);

    void add_chunk() {
        std::size_t cap = chunks_.empty() ? 16 : chunks_.back().cap * 2;
        if (cap * sizeof(T) >= mem::kMappedBlock) cap = kFullChunk;
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(Chunk{static_cast<T*>(mem::alloc_block(cap * sizeof(T))), cap, 0});
    }
    void clear() noexcept {
        for (Chunk& c : chunks_) {
            for (std::size_t i = 0; i < c.used; ++i) c.items[i].~T();
            mem::free_block(c.items, c.cap * sizeof(T));
        }
        chunks_.clear();
        size_ = 0;
    }

    Vec<Chunk> chunks_;
    std::size_t size_ = 0;
};

}  // namespace velmor
