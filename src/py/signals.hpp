// Pending signals during long native phases. The engines charge their work
// (one unit per item, one per byte of a long payload) to a per-call counter;
// only when a stretch of work is used up is the interpreter asked to run its
// signal handlers, so Ctrl-C ends a call within a fraction of a second while
// the hot paths pay one subtraction and one test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/error.hpp"

namespace velmor::py {

class SignalCheck {
public:
    // A quarter of a million items or 256 KiB of payload between two looks: a
    // few milliseconds of work in every engine, and far fewer looks than
    // items even in the smallest streams that reach one.
    static constexpr std::int64_t kStretch = std::int64_t{1} << 18;

    // Charges `units` of work; true when the signals are due to be looked at.
    [[gnu::always_inline]] bool due(std::size_t units = 1) noexcept {
        left_ -= static_cast<std::int64_t>(units);
        return left_ <= 0;
    }

    // Charges work whose look comes at the next due() (a long payload).
    [[gnu::always_inline]] void charge(std::size_t units) noexcept { left_ -= static_cast<std::int64_t>(units); }

    // Runs the pending handlers; the exception one of them raised (a
    // KeyboardInterrupt for Ctrl-C) becomes the failure of the call.
    [[gnu::cold, gnu::noinline]] Status poll() {
        left_ = kStretch;
        if (PyErr_CheckSignals() < 0) {
            interrupted_ = true;
            return fail(Error::fetch());
        }
        return {};
    }

    // A handler raised during this call.
    bool interrupted() const noexcept { return interrupted_; }

private:
    std::int64_t left_ = kStretch;
    bool interrupted_ = false;
};

}  // namespace velmor::py
