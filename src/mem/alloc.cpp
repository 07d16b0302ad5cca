// The heap's out-of-line parts: large buffers in mappings of their own, and
// how mimalloc reports trouble.
#include "mem/alloc.hpp"

#include <sys/mman.h>

namespace velmor {

void ByteBuf::drop() noexcept {
    if (mapped_) ::munmap(data_, cap_);
    else mem::free(data_);
}

// Mappings are whole multiples of 2 MiB, the huge page of x86-64 and of arm64
// with 4 KiB pages, so the kernel can place them on its boundary and back
// them with huge pages. Without transparent huge pages the advice fails and
// nothing changes.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

namespace {

// A fresh private mapping of n bytes, or null. Whole multiples of the huge
// page are advised to take them; the advice is the mapping's own, and mremap
// moves it with the pages.
void* map_fresh(std::size_t n) noexcept {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    if (n % kHugePage == 0) (void)::madvise(p, n, MADV_HUGEPAGE);
#endif
    return p;
}

}  // namespace

#ifdef VELMOR_SANITIZED
namespace mem {
void* map_block(std::size_t n) { return alloc_or_throw(n); }
void unmap_block(void* p, std::size_t) noexcept { mem::free(p); }
}  // namespace mem
#else
namespace mem {
namespace {
// What a mapped block of n bytes takes: whole huge pages from two of them
// on, where the round-up wastes at most a third, else whole small pages.
std::size_t mapped_length(std::size_t n) noexcept {
    const std::size_t unit = n >= 2 * kHugePage ? kHugePage : std::size_t{4096};
    return (n + unit - 1) & ~(unit - 1);
}
}  // namespace

void* map_block(std::size_t n) {
    if (n > SIZE_MAX - kHugePage) throw std::bad_alloc();
    void* p = map_fresh(mapped_length(n));
    if (!p) throw std::bad_alloc();
    return p;
}
void unmap_block(void* p, std::size_t n) noexcept { ::munmap(p, mapped_length(n)); }
}  // namespace mem
#endif

void ByteBuf::reserve_mapped(std::size_t want) {
    if (want > SIZE_MAX - kHugePage) throw std::bad_alloc();
    want = (want + kHugePage - 1) & ~(kHugePage - 1);
    void* p;
    if (mapped_) {
        p = ::mremap(data_, cap_, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
        p = map_fresh(want);
        if (!p) throw std::bad_alloc();
        if (size_) std::memcpy(p, data_, size_);
        mem::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<std::uint8_t*>(p);
    cap_ = want;
}

}  // namespace velmor

#ifndef VELMOR_SANITIZED

// How the module's mimalloc reports trouble. Running out of memory is an
// ordinary failure here: the caller gets null and the call raises
// MemoryError, so the allocator must print nothing for it. Every other error
// of this (private) heap is still reported, and corrupted heap data still
// ends the process as mimalloc's secure default would.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmor::mem {

namespace {

void on_heap_error(int err, void*) {
    if (err == ENOMEM || err == EOVERFLOW) return;  // a refused size: the caller raises MemoryError
    std::fprintf(stderr, "velmor: heap error: %s\n", std::strerror(err));
    if (err == EFAULT) std::abort();
}

// mimalloc's messages go only through this handler: its own printing would
// write one line to stderr for every refused allocation.
// Address space is reserved in steps of 64 MiB rather than mimalloc's 1 GiB,
// which under an address-space limit could take all that is left at once
// and starve the interpreter's own allocations.
[[gnu::used]] const bool quiet_heap = [] {
    mi_option_set(mi_option_arena_reserve, 64 * 1024);  // KiB
    mi_option_set(mi_option_show_errors, 0);
    mi_option_set(mi_option_verbose, 0);
    mi_register_error(on_heap_error, nullptr);
    return true;
}();

}  // namespace

void give_back() noexcept { mi_collect(true); }

}  // namespace velmor::mem

#endif
