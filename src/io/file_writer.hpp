// A ByteWriter over a Python file-like object, with an 8192-byte buffer.
// write() is called only when a run does not fit into the free part of the
// buffer, for runs of 8192 bytes or more, and on flush or release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::io {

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
    // Offers what is still buffered once more (outcome ignored); never
    // calls flush() and never closes the object.
    ~FileObjectWriter();

    Status write_all(const std::uint8_t* p, std::size_t n) {
        if (n < kCapacity - len_) {
            std::memcpy(buf_ + len_, p, n);
            len_ += n;
            return {};
        }
        return write_slow(p, n);
    }
    Status write_byte(std::uint8_t b) { return write_all(&b, 1); }

    // Writes out the buffer, then calls the object's flush().
    Status flush();
    bool text_mode() const noexcept { return text_; }

private:
    FileObjectWriter(py::Ref file, bool text) noexcept : file_(std::move(file)), text_(text) {}
    Status write_slow(const std::uint8_t* p, std::size_t n);
    Status write_out();
    Status write_direct(const std::uint8_t* p, std::size_t n);
    // One call of write() with the piece; gives how many bytes it took.
    Result<std::size_t> offer(const std::uint8_t* p, std::size_t n);

    py::Ref file_;
    bool text_ = false;
    bool broken_ = false;  // an internal failure ended a write(): no release write-out
    bool releasing_ = false;  // the release's one last offer: no retries
    std::size_t len_ = 0;
    std::uint8_t buf_[kCapacity];
};

}  // namespace velmor::io
