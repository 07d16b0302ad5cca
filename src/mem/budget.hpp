// What one decoding or explaining call may take beyond the value it builds.
// A stream cannot be trusted for memory: a declared count or a compressed
// payload can ask for far more than the input could ever hold. So the call
// keeps one budget, shared by every level and every string it reads.
#pragma once

#include <cstddef>

namespace velmor::mem {

// Inflated text below this total in one call is never refused for its size.
inline constexpr std::size_t kInflateAlwaysAllowed = std::size_t{64} << 20;

// What could still be allocated now: the least of the memory the kernel
// calls available, the address space left under RLIMIT_AS and the room left
// in the memory cgroup (v2 memory.max or v1 memory.limit_in_bytes, of the
// process's cgroup and the ones above it). The cgroup's paths are built on
// the heap: std::bad_alloc when even that fails.
std::size_t memory_headroom();

class CallBudget {
public:
    // Every item of a container takes at least one byte, and no two items
    // share a byte, so a whole valid tree has fewer item slots than the
    // input has bytes: that is all the room the call ever reserves ahead.
    explicit CallBudget(std::size_t input_size) noexcept : slots_(input_size) {}

    // Of `want` item slots a container would reserve, how many it gets.
    // A container given fewer grows as its items actually arrive.
    std::size_t reserve_slots(std::size_t want) noexcept {
        std::size_t got = want < slots_ ? want : slots_;
        slots_ -= got;
        return got;
    }

    // How many more bytes the call may inflate. What a decoding call
    // inflates stays until the call ends: each text, and each repeat of one,
    // becomes a str, made at once (from the inflater's buffer, or from the
    // str of the text it repeats) or from a copy in the tree's arena, and
    // the inflater's one buffer keeps room for the longest text besides.
    // So past the always-allowed total the whole call may hold half of what
    // could be allocated when it got there (measured once, counting what it
    // already holds); going beyond is a MemoryError instead of an exhausted
    // machine.
    std::size_t inflate_room() {
        if (inflated_ >= inflate_limit_ && !limit_measured_) {
            limit_measured_ = true;
            std::size_t h = memory_headroom();
            std::size_t limit = h / 2 + inflated_ / 2;
            if (limit > inflate_limit_) inflate_limit_ = limit;
        }
        return inflated_ < inflate_limit_ ? inflate_limit_ - inflated_ : 0;
    }
    void charge_inflated(std::size_t n) noexcept { inflated_ += n; }
    // Charges `n` bytes of text made again without inflating it (a repeat
    // of a text already inflated), in the steps an inflation of them would
    // take; false where that inflation would have been refused.
    bool take_inflated(std::size_t n) noexcept {
        while (true) {
            std::size_t room = inflate_room();
            if (room == 0) return false;
            std::size_t step = n < room ? n : room;
            inflated_ += step;
            n -= step;
            if (n == 0) return true;
        }
    }

private:
    std::size_t slots_;
    std::size_t inflated_ = 0;
    std::size_t inflate_limit_ = kInflateAlwaysAllowed;
    bool limit_measured_ = false;
};

}  // namespace velmor::mem
