// The output of the encoder and the explainer. Both are templates over the
// writer type, so the hot path has no virtual calls.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "mem/alloc.hpp"
#include "py/error.hpp"

namespace velmor::io {

// write_all appends all of the bytes after everything written before, or
// fails; after a failure the caller writes nothing more.
template <class W>
concept ByteWriter = requires(W& w, const std::uint8_t* p, std::size_t n) {
    { w.write_all(p, n) } -> std::same_as<Status>;
};

// A growable byte vector; never fails.
class MemoryWriter {
public:
    MemoryWriter() = default;
    explicit MemoryWriter(std::size_t capacity) : buf_(capacity) {}

    Status write_all(const std::uint8_t* p, std::size_t n) {
        buf_.append(p, n);
        return {};
    }
    Status write_byte(std::uint8_t b) {
        buf_.push(b);
        return {};
    }
    // A tag and what follows it; one run here (see FileObjectWriter).
    Status write_tagged(const std::uint8_t* p, std::size_t n) { return write_all(p, n); }
    static constexpr bool takes(std::size_t) noexcept { return true; }
    // Room for n more bytes at the end, so that a value can be built in
    // place; commit() then keeps the bytes actually written. Never null,
    // unlike the file writer's.
    [[gnu::returns_nonnull]] std::uint8_t* room(std::size_t n) { return buf_.tail(n); }
    void commit(std::size_t n) noexcept { buf_.commit(n); }
    const ByteBuf& bytes() const noexcept { return buf_; }
    ByteBuf take() noexcept { return std::move(buf_); }

private:
    ByteBuf buf_;
};

}  // namespace velmor::io
