// A ByteWriter over a Python file-like object, with an 8192-byte buffer on
// the module's heap.
// write() is called only when a run does not fit into the free part of the
// buffer, for runs of 8192 bytes or more, and on flush or release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mem/alloc.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::io {

// Calls of write() in progress on this thread, over every writer: a count
// above 0 means the caller of a packf or explain is itself a write().
[[gnu::tls_model("initial-exec")]] inline thread_local std::uint32_t t_writes_open = 0;

class FileObjectWriter {
public:
    static constexpr std::size_t kCapacity = 8192;

    // Needs a `write` attribute (TypeError otherwise); text mode when the
    // object is an io.TextIOBase.
    static Result<FileObjectWriter> make(PyObject* file);

    FileObjectWriter(FileObjectWriter&& o) noexcept;
    FileObjectWriter(const FileObjectWriter&) = delete;
    FileObjectWriter& operator=(const FileObjectWriter&) = delete;
    FileObjectWriter& operator=(FileObjectWriter&&) = delete;
    // Offers what is still buffered once more (outcome ignored), except
    // after a call made from inside a write() ran out of recursion room;
    // never calls flush() and never closes the object.
    ~FileObjectWriter();

    Status write_all(const std::uint8_t* p, std::size_t n) {
        if (n < kCapacity - len_) {
            std::memcpy(buf() + len_, p, n);
            len_ += n;
            return {};
        }
        return write_slow(p, n);
    }
    Status write_byte(std::uint8_t b) {
        if (len_ < kCapacity - 1) {  // as write_all: 1 less than the free part
            buf()[len_++] = b;
            return {};
        }
        return write_slow(&b, 1);
    }

    // A run whose first byte is a tag: the tag and the rest are two writes,
    // which reach write() apart where they meet the buffer's edge; where
    // both fit the free part (n less than it), they are one copy.
    Status write_tagged(const std::uint8_t* p, std::size_t n) {
        if (n < kCapacity - len_) {
            std::memcpy(buf() + len_, p, n);
            len_ += n;
            return {};
        }
        return write_apart(p, n);
    }
    // Whether a run of n bytes is buffered without a call of write().
    bool takes(std::size_t n) const noexcept { return n < kCapacity - len_; }
    // Room to build a run of at most n bytes in place, where write_all or
    // write_tagged would buffer it whole (n less than the free part), so the
    // write() calls are the same; null otherwise, and the run goes through
    // write_all or write_tagged. commit() then keeps the bytes written.
    std::uint8_t* room(std::size_t n) noexcept { return n < kCapacity - len_ ? buf() + len_ : nullptr; }
    void commit(std::size_t n) noexcept { len_ += n; }

    // Writes out the buffer, then calls the object's flush().
    Status flush();
    // A call made from inside a write() ends out of recursion room: its
    // release must not call write() again, which would re-enter as deep.
    void abandon_if_reentered() noexcept {
        if (t_writes_open > 0) abandoned_ = true;
    }

private:
    // The buffer is made with the writer, so that buf() is set from then on.
    FileObjectWriter(py::Ref file, bool text) : file_(std::move(file)), text_(text) { bytes_.get(); }
    std::uint8_t* buf() const noexcept { return bytes_.made(); }
    Status write_slow(const std::uint8_t* p, std::size_t n);
    Status write_apart(const std::uint8_t* p, std::size_t n);
    Status write_out();
    Status write_direct(const std::uint8_t* p, std::size_t n);
    // One call of write() with the piece; gives how many bytes it took.
    // When write() raises after taking part of the piece (BlockingIOError
    // with characters_written), `partial` tells how many bytes it took.
    Result<std::size_t> offer(const std::uint8_t* p, std::size_t n, std::size_t& partial);
    Error failed_write(Error e, const std::uint8_t* p, std::size_t n, std::size_t& partial);

    py::Ref file_;
    bool text_ = false;
    bool broken_ = false;  // an InternalError ended a write(): no release write-out
    bool releasing_ = false;  // in the release's last write-out
    bool interrupted_ = false;  // a signal handler's exception ended the call
    bool abandoned_ = false;  // no release write-out
    // The RecursionError that write() raised inside an outer write(): every
    // later offer fails with it at once, since a write() that re-enters the
    // caller would only fail again, each retry doubling the calls of every
    // level above.
    py::Ref no_room_;
    std::size_t len_ = 0;
    HeapTable<std::uint8_t, kCapacity> bytes_;
};

}  // namespace velmor::io
