// Reading a file mapping while another process shortens the file faults
// with SIGBUS on the pages past the new end. While a mapping is watched, such
// a fault puts zero pages in place of the rest of the mapping and marks it;
// the read goes on over zeros and its caller fails on the mark. Nothing jumps
// out of the read, so no destructor is skipped, and Python code may run (and
// other mappings may be watched, on any thread) while a mapping is watched.
#pragma once

#include <atomic>
#include <cstddef>

namespace velmor::io {

class FaultWatch {
public:
    FaultWatch() noexcept = default;  // watches nothing
    // Watches the mapping [base, base + len), len > 0; throws std::bad_alloc
    // when the registry cannot grow. The SIGBUS handler is installed while
    // any mapping is watched.
    FaultWatch(const void* base, std::size_t len);
    FaultWatch(FaultWatch&& o) noexcept : slot_(o.slot_), faulted_(o.faulted_) {
        o.slot_ = nullptr;
        o.faulted_ = nullptr;
    }
    FaultWatch& operator=(FaultWatch&& o) noexcept;
    FaultWatch(const FaultWatch&) = delete;
    FaultWatch& operator=(const FaultWatch&) = delete;
    // Must end before the mapping is unmapped.
    ~FaultWatch() { release(); }

    // True once part of the mapping was replaced by zero pages. Cheap
    // enough to ask for every line a reader writes.
    bool faulted() const noexcept { return faulted_ && faulted_->load(std::memory_order_acquire); }

    struct Slot;

private:
    void release() noexcept;
    Slot* slot_ = nullptr;
    const std::atomic<bool>* faulted_ = nullptr;  // the slot's mark
};

}  // namespace velmor::io
