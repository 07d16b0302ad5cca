// The zlib codec of compressed strings: whole zlib streams in and out, with
// the library state kept across the many short texts of one call, and the
// Adler-32 of the stream format (also the module's checksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mem/alloc.hpp"
#include "mem/budget.hpp"
#include "py/error.hpp"

namespace velmor::codec {

// Compresses whole inputs, each into one complete zlib stream (level 6,
// window 15, memory level 8). The library state is set up once, for the
// many texts of one call, and reset between inputs (a reset state is the
// state a fresh set-up gives, so the bytes are the same), and the output
// buffer is reused: setting up the state costs far more than compressing a
// short string.
class Compressor {
public:
    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor();

    // The zlib stream of `input`; the view is valid until the next call.
    // An error here is an I/O error carrying its text.
    Result<std::string_view> compress(std::string_view input);

private:
    struct Stream;
    Stream* stream_ = nullptr;
    ByteBuf out_;
};

// The MemoryError of a text past the call's budget.
Error text_too_large();

// Inflates whole zlib streams, with one library stream kept for many inputs
// (reset in between) and the output written into a buffer of the caller's,
// so that a reader of many small compressed texts pays for neither again.
// A stream cut short gives what it inflated so far; trailing bytes after the
// stream's end, and damaged data, are errors (OSError texts). Every inflated
// byte is charged to the call's budget; going past what it allows is a
// MemoryError.
class Inflater {
public:
    Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater();
    // `out` is cleared first; on failure it holds what was inflated so far.
    Status run(std::string_view input, ByteBuf& out, mem::CallBudget& budget);

private:
    struct Stream;
    Stream* stream_ = nullptr;
};

// Adler-32 of a run of bytes (RFC 1950), continuing from `adler` (start 1).
std::uint32_t adler32(const std::uint8_t* data, std::size_t n, std::uint32_t adler = 1) noexcept;

// Adler-32 of a run of bytes in pieces of a few MB; after each piece
// between() may end the sum with its error (a signal, a shortened file), so
// that a long sum stays interruptible.
template <class F>
Result<std::uint32_t> adler32_in_pieces(const std::uint8_t* data, std::size_t n, F&& between) {
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    std::uint32_t sum = 1;
    while (n > 0) {
        const std::size_t k = n < kPiece ? n : kPiece;
        sum = adler32(data, k, sum);
        data += k;
        n -= k;
        VELMOR_TRY(between());
    }
    return sum;
}

}  // namespace velmor::codec
