// The bounds of native recursion: the nesting limit every engine walk
// shares, the count of levels open on this thread, and the floor of the
// thread's stack below which no walk goes deeper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

// How deep any engine walk (encoder, decoder, conversion, explainer) may
// recurse, whatever max_depth says and however large the thread's stack:
// one level for every container, empty ones included, and for every
// datetime, whose items are read one native call deeper. Deeper input fails
// with RecursionError.
constexpr std::uint32_t kNestingLimit = 4000;

// Levels of native recursion open on this thread, summed over every walk in
// progress: Python code run in the middle of a walk (a write(), a zone key's
// __str__) may start another walk, of any engine, on the same stack.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uint32_t t_nesting = 0;

// The native stack bounds a walk before kNestingLimit does on small thread
// stacks, and bounds calls stacked through Python callbacks, which the
// level count does not see. t_stack_floor is the lowest frame address at
// which a walk may take one more level or a call may start: the low end of
// the thread's stack plus a margin for the deepest work done below a check
// (a write() or zone look-up running Python code, the entry frames of a
// call made from there). It starts at the top of the address space, so that
// the first check on a thread takes the slow path and looks the bounds up.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t t_stack_floor = UINTPTR_MAX;

// The slow side of stack_exhausted(): finds the thread's bounds on first
// use and tells whether `frame`, less `below`, is really below the floor of
// this stack.
[[gnu::cold, gnu::noinline]] bool stack_below_floor(std::uintptr_t frame, std::size_t below) noexcept;

// True when the calling frame is too close to the end of the thread's
// stack to go deeper, or to take `below` more bytes of frames before the
// next check: one comparison once the bounds are known.
[[gnu::always_inline]] inline bool stack_exhausted(std::size_t below = 0) noexcept {
    std::uintptr_t frame;
#if defined(__x86_64__)
    // The stack pointer as it is: asking for the frame address would make
    // every function inlining this keep a frame pointer.
    asm("mov %%rsp, %0" : "=r"(frame));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(frame));
#else
    frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return frame - below < t_stack_floor && stack_below_floor(frame, below);
}

// The deepest chain of frames an entry point opens below its own check
// before a walk's first check: argument parsing, the call's state, the
// entry functions (measured under 2 KiB; per-call tables live on the heap
// to keep it so). The check counts it, so that the floor's margin is left
// whole for the work below the walk's checks.
#if defined(VELMOR_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kEntryFrames = 16 * 1024;
#else
constexpr std::size_t kEntryFrames = 4 * 1024;
#endif

// True when a walk may not open another level here.
[[gnu::always_inline]] inline bool nesting_full() noexcept {
    return t_nesting >= kNestingLimit || stack_exhausted();
}

// The text of the RecursionError for a walk stopped at a nesting check,
// naming the bound it met (the level count when `levels_full`, else the
// stack); `doing` completes "while ...".
[[gnu::cold, gnu::noinline]] std::string nesting_text(std::string_view doing,
                                                      bool levels_full = t_nesting >= kNestingLimit);

// Holds one level of t_nesting for as long as it lives.
struct NestingLevel {
    NestingLevel() noexcept { ++t_nesting; }
    ~NestingLevel() { --t_nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

// Sets the RecursionError of a call refused for want of native stack.
[[gnu::cold]] void raise_stack_exhausted() noexcept;

}  // namespace velmor
