// Reading a file mapping while another process shortens the file faults
// with SIGBUS on the pages past the new end. A guard catches such a fault
// during a native-only read phase and turns it into a failed result.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace velmor::io {

struct FaultGuard {
    sigjmp_buf env;
    std::uintptr_t lo = 0, hi = 0;
    pthread_t thread{};
    bool armed = false;
};

// Installs the SIGBUS handler for [base, base + len) on this thread; false
// when another guard is active (then the read runs unguarded).
bool arm(FaultGuard& g, const void* base, std::size_t len) noexcept;
void disarm(FaultGuard& g) noexcept;

// Runs fn(), which reads [base, base + len) and must make no Python call and
// own nothing that outlives a fault: everything it builds belongs to objects
// of the caller. Gives false when the read faulted.
template <class F>
bool read_guarded(const void* base, std::size_t len, F&& fn) {
    FaultGuard g;
    if (len == 0 || !arm(g, base, len)) {
        fn();
        return true;
    }
    if (sigsetjmp(g.env, 1) != 0) {
        disarm(g);
        return false;
    }
    try {
        fn();
    } catch (...) {
        disarm(g);
        throw;
    }
    disarm(g);
    return true;
}

}  // namespace velmor::io
