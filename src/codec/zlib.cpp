/*
 * Compresses and inflates whole zlib streams with zlib-ng, each class keeping one library stream
 * that it sets up on first use and resets for every later input. Feed hands the input to the
 * library in pieces of at most 32-bit size, and its pending count tells the loops when every input
 * byte has been consumed. Compressor writes into its own buffer. Inflater writes into the caller's
 * buffer and charges each produced byte to the call's budget.
 */
#include "codec/zlib.hpp"

#include <cstring>

#include <zlib-ng.h>

namespace velmor::codec {

namespace {

// zlib counts in 32 bits: hand it at most this much at once.
constexpr std::size_t kMaxPiece = 0xFFFFFFFFu;

// Gives the library the next piece of the input when it has taken the last.
struct Feed {
    // Start of the input not yet handed to the library.
    const std::uint8_t* next;
    std::size_t left;
    template <class Stream>
    void refill(Stream& s) noexcept {
        // The next piece is handed over only once the library has taken all of the last, so
        // next_in never skips unread bytes.
        if (s.avail_in == 0 && left > 0) {
            std::size_t piece = left < kMaxPiece ? left : kMaxPiece;
            s.next_in = next;
            s.avail_in = static_cast<std::uint32_t>(piece);
            next += piece;
            left -= piece;
        }
    }
    template <class Stream>
    std::size_t pending(const Stream& s) const noexcept {
        // Bytes the library holds unread plus bytes not yet handed over; zero means all input is
        // consumed.
        return s.avail_in + left;
    }
};

bool deflate_init(zng_stream& s) noexcept {
    // Level 6, window 15 (zlib header and trailer, not raw deflate), memory level 8.
    return zng_deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

// Runs one whole input through a freshly set-up (or reset) stream, appending
// the zlib stream to `out`.
Status deflate_all(zng_stream& s, std::string_view input, ByteBuf& out) {
    // Reserving the library's worst-case bound usually lets the whole stream fit without growing.
    out.reserve(out.size() + zng_deflateBound(&s, input.size()));
    Feed feed{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()};
    while (true) {
        feed.refill(s);
        std::size_t room = out.capacity() - out.size();
        if (room == 0) {
            // Grows by half plus 64, so even an empty buffer gets room; for example, a capacity of
            // 100 becomes 214.
            out.reserve(out.capacity() + out.capacity() / 2 + 64);
            room = out.capacity() - out.size();
        }
        std::size_t piece = room < kMaxPiece ? room : kMaxPiece;
        s.next_out = out.data() + out.size();
        s.avail_out = static_cast<std::uint32_t>(piece);
        // Z_FINISH is asked for only once every input byte is consumed; until then more input may
        // follow.
        int rc = zng_deflate(&s, feed.pending(s) == 0 ? Z_FINISH : Z_NO_FLUSH);
        // Commits only what the library wrote into the offered room.
        out.commit(piece - s.avail_out);
        if (rc == Z_STREAM_END) return {};
        // Z_BUF_ERROR only means no progress in this round, so the loop grows the room or refills
        // and tries again.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(Error::os_error("compression failed"));
    }
}

}  // namespace

struct Compressor::Stream {
    zng_stream s{};
};

// Only a stream that was set up is ended and freed.
Compressor::~Compressor() {
    if (stream_) {
        zng_deflateEnd(&stream_->s);
        stream_->~Stream();
        mem::free(stream_);
    }
}

Result<std::string_view> Compressor::compress(std::string_view input) {
    if (!stream_) {
        // The library state is set up on the first call and reused after that.
        auto* fresh = new (mem::alloc_or_throw(sizeof(Stream))) Stream;
        if (!deflate_init(fresh->s)) {
            mem::free(fresh);
            return fail(Error::os_error("failed to initialise the compressor"));
        }
        stream_ = fresh;
    } else if (zng_deflateReset(&stream_->s) != Z_OK) {
        return fail(Error::os_error("failed to reset the compressor"));
    }
    // Clearing invalidates the view returned by the previous call.
    out_.clear();
    VELMOR_TRY(deflate_all(stream_->s, input, out_));
    return out_.view();
}

namespace {

constexpr std::size_t kStaging = 32768;

}  // namespace

Error text_too_large() {
    return Error::native(PyExc_MemoryError, "the inflated string does not fit in the available memory");
}

struct Inflater::Stream {
    zng_stream s{};
};

Inflater::Inflater() = default;

Inflater::~Inflater() {
    if (stream_) {
        zng_inflateEnd(&stream_->s);
        stream_->~Stream();
        mem::free(stream_);
    }
}

// The output chunk size, bounded by the budget and by 32-bit counts, decides how far each inflate
// round may go.
Status Inflater::run(std::string_view input, ByteBuf& out, mem::CallBudget& budget) {
    out.clear();
    if (!stream_) {
        auto* st = new (mem::alloc_or_throw(sizeof(Stream))) Stream;
        if (zng_inflateInit2(&st->s, 15) != Z_OK) {
            mem::free(st);
            return fail(Error::os_error("corrupt deflate stream"));
        }
        stream_ = st;
    } else if (zng_inflateReset(&stream_->s) != Z_OK) {
        return fail(Error::os_error("corrupt deflate stream"));
    }
    zng_stream& s = stream_->s;
    Feed feed{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()};
    // A reset stream can still report unread input; zeroing it makes the first refill hand over
    // the first piece.
    s.avail_in = 0;

    // The budget is the call's, over all its texts: a stream of many
    // strings, each modest, cannot add up to more than memory allows.
    auto make_room = [&]() -> bool {
        std::size_t room = budget.inflate_room();
        if (room == 0) return false;
        // Grows geometrically: 32768 bytes while the output is small, then half its size. For
        // example, 100000 bytes gives 50000, cut to 20000 if the budget has only that room.
        std::size_t chunk = out.size() < kStaging ? kStaging : out.size() / 2;
        if (chunk > room) chunk = room;
        if (chunk > kMaxPiece) chunk = kMaxPiece;
        s.next_out = out.tail(chunk);
        s.avail_out = static_cast<std::uint32_t>(chunk);
        return true;
    };
    auto commit = [&](std::uint8_t* start) {
        // The library advances next_out past what it wrote, so the difference is this round's
        // output.
        std::size_t made = static_cast<std::size_t>(s.next_out - start);
        out.commit(made);
        budget.charge_inflated(made);
    };

    // Feed every input byte.
    while (true) {
        feed.refill(s);
        if (!make_room()) return fail(text_too_large());
        std::uint8_t* start = s.next_out;
        int rc = zng_inflate(&s, Z_NO_FLUSH);
        commit(start);
        if (rc == Z_STREAM_END) {
            if (feed.pending(s) > 0) return fail(Error::os_error("failed to write whole buffer"));
            return {};
        }
        if (rc == Z_OK) {
            // All input is consumed and room is left over, so only draining remains.
            if (feed.pending(s) == 0 && s.avail_out > 0) break;
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            if (s.avail_out == 0 || feed.pending(s) > 0) continue;
            break;  // nothing more can be done without input
        }
        return fail(Error::os_error("corrupt deflate stream"));
    }
    // All input taken: drain what the library still holds.
    while (true) {
        if (!make_room()) return fail(text_too_large());
        std::uint8_t* start = s.next_out;
        int rc = zng_inflate(&s, Z_FINISH);
        commit(start);
        // Z_BUF_ERROR with room left means the stream ended early; the bytes inflated so far
        // stand.
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
            if (rc == Z_BUF_ERROR && s.avail_out == 0) continue;
            return {};  // a stream cut short yields what it inflated so far
        }
        if (rc == Z_OK) continue;
        if (rc == Z_NEED_DICT) return fail(Error::os_error("deflate decompression error: requires a dictionary"));
        if (s.msg) return fail(Error::os_error(std::string("deflate decompression error: ") + s.msg));
        return fail(Error::os_error("deflate decompression error"));
    }
}

std::uint32_t adler32(const std::uint8_t* data, std::size_t n, std::uint32_t adler) noexcept {
    return zng_adler32_z(adler, data, n);
}

}  // namespace velmor::codec
