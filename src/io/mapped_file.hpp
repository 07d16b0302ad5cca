// A read-only, shared mapping of the whole file behind a borrowed descriptor.
// The descriptor is never closed, read or repositioned. While it lives, a
// part of the file cut off by another process reads as zeros and the mapping
// reports it: each reader checks intact() before it trusts what it read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/fault_guard.hpp"
#include "py/error.hpp"

namespace velmor::io {

class MappedFile {
public:
    // Maps the file behind the low 32 bits of `fd`. -1 is a broken
    // invariant ("fd != -1"); OS failures become the OSError of their kind.
    static Result<MappedFile> open(std::int64_t fd);

    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();

    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(addr_); }
    std::size_t size() const noexcept { return size_; }

    // True once a read met a part of the file that is gone; intact() is
    // then OSError "the file shrank while it was being read".
    bool shrank() const noexcept { return watch_.faulted(); }
    Status intact() const;

    // A reader that goes only forward is done with every byte before
    // `offset`: the whole pages there leave the process's resident set (the
    // file's cache keeps them, and a read would fault them in again), in
    // steps of a few MiB so that calling this often costs nothing.
    void release_before(std::size_t offset) noexcept;

private:
    MappedFile(void* addr, std::size_t size, std::size_t length) noexcept
        : addr_(addr), size_(size), length_(length) {}
    void* addr_;
    std::size_t size_;
    std::size_t length_;  // what was mapped: max(size, 1)
    std::size_t released_ = 0;  // the pages before this offset were given back
    FaultWatch watch_;
};

}  // namespace velmor::io
