#include "io/fault_guard.hpp"

#include <atomic>
#include <cstring>

namespace velmor::io {

namespace {

std::atomic<FaultGuard*> g_active{nullptr};
struct sigaction g_previous;

void on_fault(int sig, siginfo_t* info, void* uctx) {
    FaultGuard* g = g_active.load(std::memory_order_acquire);
    auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (g && info->si_code > 0 && pthread_equal(g->thread, pthread_self()) && addr >= g->lo && addr < g->hi)
        siglongjmp(g->env, 1);
    // Not a fault of the guarded read: hand it to whoever had the signal.
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(sig, info, uctx);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN) return;
    if (g_previous.sa_handler == SIG_DFL) {
        // Returning re-runs the faulting access under the default action.
        signal(sig, SIG_DFL);
        return;
    }
    g_previous.sa_handler(sig);
}

}  // namespace

bool arm(FaultGuard& g, const void* base, std::size_t len) noexcept {
    FaultGuard* expected = nullptr;
    if (!g_active.compare_exchange_strong(expected, &g)) return false;
    g.lo = reinterpret_cast<std::uintptr_t>(base);
    g.hi = g.lo + len;
    g.thread = pthread_self();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &g_previous) != 0) {
        g_active.store(nullptr, std::memory_order_release);
        return false;
    }
    g.armed = true;
    return true;
}

void disarm(FaultGuard& g) noexcept {
    if (!g.armed) return;
    sigaction(SIGBUS, &g_previous, nullptr);
    g.armed = false;
    g_active.store(nullptr, std::memory_order_release);
}

}  // namespace velmor::io
