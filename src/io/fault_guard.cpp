#include "io/fault_guard.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace velmor::io {

// One watched range. The owner writes lo and hi under a sequence count (odd
// while they change), so that the handler, which may run on any thread at
// any moment, never takes a torn pair for a range.
struct FaultWatch::Slot {
    std::atomic<bool> taken{false};
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uintptr_t> lo{0}, hi{0};
    std::atomic<bool> faulted{false};
};

namespace {

using Slot = FaultWatch::Slot;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// The registry: blocks of slots in a list that only grows, so the handler
// can walk it without a lock while slots are taken and given back.
struct Block {
    Slot slots[32];
    std::atomic<Block*> next{nullptr};
};

Block g_first;

// Installing and restoring the handler happen outside any signal handler,
// serialised by this lock; the handler itself never takes it.
std::mutex g_install;
std::size_t g_watched = 0;
struct sigaction g_previous;
const std::uintptr_t g_page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

void set_range(Slot& s, std::uintptr_t lo, std::uintptr_t hi) noexcept {
    std::uint32_t seq = s.seq.load(std::memory_order_relaxed);
    s.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.lo.store(lo, std::memory_order_relaxed);
    s.hi.store(hi, std::memory_order_relaxed);
    s.seq.store(seq + 2, std::memory_order_release);
}

Slot* claim() {
    for (Block* b = &g_first;;) {
        for (Slot& s : b->slots) {
            bool free = false;
            if (!s.taken.load(std::memory_order_relaxed) &&
                s.taken.compare_exchange_strong(free, true, std::memory_order_acquire))
                return &s;
        }
        Block* next = b->next.load(std::memory_order_acquire);
        if (!next) {
            Block* fresh = new Block;
            if (b->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) next = fresh;
            else delete fresh;
        }
        b = next;
    }
}

// Async-signal-safe: atomics and one mmap. A slot whose range changes while
// it is looked at belongs to a thread that is not reading it, so not to
// this fault.
bool recover(std::uintptr_t addr) noexcept {
    for (Block* b = &g_first; b; b = b->next.load(std::memory_order_acquire)) {
        for (Slot& s : b->slots) {
            std::uint32_t seq = s.seq.load(std::memory_order_acquire);
            if (seq & 1) continue;
            std::uintptr_t lo = s.lo.load(std::memory_order_relaxed);
            std::uintptr_t hi = s.hi.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.seq.load(std::memory_order_relaxed) != seq || addr < lo || addr >= hi) continue;
            // Every page from the faulting one on lies past the new end of
            // the file: zeros in place of all of them, in one call.
            std::uintptr_t page = addr & ~(g_page - 1);
            void* z = mmap(reinterpret_cast<void*>(page), hi - page, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (z == MAP_FAILED) return false;
            s.faulted.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
    const int saved = errno;
    // si_code > 0: raised by the kernel for an access, not sent by a process.
    const bool access = info->si_code > 0;
    if (access && recover(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
        errno = saved;
        return;  // the access runs again, over zeros
    }
    errno = saved;
    // Not a fault of a watched mapping: hand it to whoever had the signal.
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(sig, info, uctx);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN && !access) return;
    if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
        // The default action: returning re-runs a faulting access under it
        // (a fault cannot be ignored); a sent signal is raised once more.
        signal(sig, SIG_DFL);
        if (!access) raise(sig);
        return;
    }
    g_previous.sa_handler(sig);
}

bool is_ours(const struct sigaction& sa) noexcept {
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_fault;
}

void install() noexcept {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    if (sigaction(SIGBUS, &sa, &old) == 0 && !is_ours(old)) g_previous = old;
}

// Gives the signal back, unless someone else took it meanwhile.
void uninstall() noexcept {
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGBUS, &g_previous, nullptr);
}

}  // namespace

FaultWatch::FaultWatch(const void* base, std::size_t len) {
    {
        std::lock_guard lock(g_install);
        if (g_watched++ == 0) install();
    }
    try {
        slot_ = claim();
    } catch (...) {
        std::lock_guard lock(g_install);
        if (--g_watched == 0) uninstall();
        throw;
    }
    auto lo = reinterpret_cast<std::uintptr_t>(base);
    slot_->faulted.store(false, std::memory_order_relaxed);
    faulted_ = &slot_->faulted;
    set_range(*slot_, lo, (lo + len + g_page - 1) & ~(g_page - 1));
}

FaultWatch& FaultWatch::operator=(FaultWatch&& o) noexcept {
    if (this != &o) {
        release();
        slot_ = o.slot_;
        faulted_ = o.faulted_;
        o.slot_ = nullptr;
        o.faulted_ = nullptr;
    }
    return *this;
}

void FaultWatch::release() noexcept {
    if (!slot_) return;
    set_range(*slot_, 0, 0);
    slot_->taken.store(false, std::memory_order_release);
    slot_ = nullptr;
    faulted_ = nullptr;
    std::lock_guard lock(g_install);
    if (--g_watched == 0) uninstall();
}

}  // namespace velmor::io
