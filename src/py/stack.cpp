#include "py/stack.hpp"

#include <pthread.h>

#include "py/python.hpp"

namespace velmor {

namespace {

// Room kept below the floor: the deepest work done past a check, which is
// Python code (a write(), a zone key's look-up, an import the first zone
// needs, object allocation) plus the entry frames of a call started from
// there, up to its own first check. Measured, that work takes 4 to 8 KiB
// (16 to 32 KiB in a sanitized build, whose frames are larger); the margin
// leaves room for callbacks that do more.
#if defined(VELMOR_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackMargin = 256 * 1024;
#else
constexpr std::size_t kStackMargin = 128 * 1024;
#endif

// What a stop for want of stack adds to the RecursionError's text.
constexpr std::string_view kNoStackLeft = ": too little stack left on this thread";

// The low end of this thread's stack, 0 while unknown.
thread_local std::uintptr_t t_stack_low = 0;

void find_stack_bounds() noexcept {
    // Without bounds (a stack the thread library does not describe) only
    // the level count applies.
    t_stack_floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size != 0) {
        // A small stack keeps at least half of itself for the walks.
        std::size_t margin = kStackMargin;
        if (margin > size / 2) margin = size / 2;
        t_stack_low = reinterpret_cast<std::uintptr_t>(addr);
        t_stack_floor = t_stack_low + margin;
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

bool stack_below_floor(std::uintptr_t frame, std::size_t below) noexcept {
    if (t_stack_floor == UINTPTR_MAX) {
        find_stack_bounds();
        if (frame - below >= t_stack_floor) return false;
    }
    // Below the stack's low end the frame is on another stack (a signal
    // stack, a coroutine's) whose bounds are not known: let it pass.
    return frame >= t_stack_low;
}

std::string nesting_text(std::string_view doing, bool levels_full) {
    std::string text = "maximum nesting depth ";
    if (levels_full) text += "of " + std::to_string(kNestingLimit) + " ";
    text += "exceeded while ";
    text += doing;
    if (!levels_full) text += kNoStackLeft;
    return text;
}

void raise_stack_exhausted() noexcept {
    // A literal: nothing to allocate where memory may be short.
    static constexpr char text[] = "maximum nesting depth exceeded: too little stack left on this thread";
    static_assert(std::string_view(text).ends_with(kNoStackLeft));
    PyErr_SetString(PyExc_RecursionError, text);
}

}  // namespace velmor
