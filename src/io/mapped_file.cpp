/*
 * Maps the file behind a borrowed descriptor read-only and shared, watching the mapping for reads
 * past a shortened end. open() takes the size from fstat, maps at least one byte, and arms the
 * FaultWatch only for a non-empty file; intact() turns a recorded fault into OSError, and the
 * destructor disarms the watch before unmapping.
 */
#include "io/mapped_file.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::io {

Result<MappedFile> MappedFile::open(std::int64_t fd64) {
    // Keeps the low 32 bits: 0x100000003 gives descriptor 3.
    int fd = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(fd64)));
    if (fd == -1) throw_internal_error("fd != -1");
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file maps one byte while size() stays 0.
    std::size_t length = size ? size : 1;
    void* addr = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return fail(Error::from_errno(errno));
    MappedFile file(addr, size, length);
    if (size) file.watch_ = FaultWatch(addr, length);
    return file;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(o.addr_), size_(o.size_), length_(o.length_), released_(o.released_), watch_(std::move(o.watch_)) {
    o.addr_ = nullptr;
}

MappedFile::~MappedFile() {
    watch_ = FaultWatch();  // before the range can be mapped again by anyone
    if (addr_) munmap(addr_, length_);
}

void MappedFile::release_before(std::size_t offset) noexcept {
    constexpr std::size_t kStep = std::size_t{8} << 20;
    // Acts only after 8 MiB more since the last release: with released_ at 0, an offset of 5 MiB
    // returns.
    if (offset > size_ || offset - released_ < kStep) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to a page boundary: with 4096-byte pages, 8 MiB + 100 gives 8 MiB.
    const std::size_t end = offset & ~(page - 1);
    // Over zero pages put in place of a cut-off part this is as harmless:
    // they read as zeros again.
    madvise(static_cast<char*>(addr_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

Status MappedFile::intact() const {
    if (shrank()) return fail(Error::os_error("the file shrank while it was being read"));
    return {};
}

}  // namespace velmor::io
