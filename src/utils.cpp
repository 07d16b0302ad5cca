#include "utils.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include <zlib-ng.h>

#include "io/mapped_file.hpp"

namespace velmor::utils {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: the value is
// 0.d1..dn times 10^e.
struct Digits {
    char d[24];
    int n;
    int e;
};

Digits shortest_digits(double a) noexcept {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    Digits out{};
    const char* p = buf;
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') out.d[n++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    while (n > 1 && out.d[n - 1] == '0') --n;
    out.n = n;
    out.e = exp10 + 1;
    return out;
}

}  // namespace

void float_text(double v, Text& out) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(v)) out.push_back('-');
    double a = std::fabs(v);
    if (std::isinf(a)) {
        out.append("inf");
        return;
    }
    if (a == 0.0) {
        out.push_back('0');
        return;
    }
    Digits g = shortest_digits(a);
    if (g.e <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-g.e), '0');
        out.append(g.d, static_cast<std::size_t>(g.n));
    } else if (g.e < g.n) {
        out.append(g.d, static_cast<std::size_t>(g.e));
        out.push_back('.');
        out.append(g.d + g.e, static_cast<std::size_t>(g.n - g.e));
    } else {
        out.append(g.d, static_cast<std::size_t>(g.n));
        out.append(static_cast<std::size_t>(g.e - g.n), '0');
    }
}

Text float_text(double v) {
    Text t;
    float_text(v, t);
    return t;
}

namespace {

// Below this bound the places of a short decimal are found without digits.
constexpr double kFastPlacesBound = 4294967296.0;  // 2^32

// Decimal places of 0 < a < 2^32 when they are at most 6, else -1.
//
// The shortest round-trip digits carry as many places as the decimal with
// the fewest places that reads back as a. Below 2^32 the reals that read
// back as a span less than 10^-6 (half an ulp each side is at most 2^-22),
// so at most one multiple of 10^-6 is among them, and every decimal with up
// to 6 places is such a multiple. Its numerator is the integer nearest to
// a * 10^6: the product's rounding error (at most 0.25) and the half span
// (below 0.24) stay under 0.5. Both operands of the division are exact, so
// the quotient is that decimal read back, correctly rounded.
//
// Most floats with more places are turned away before the division: a
// numerator that reads back lies within x * 2^-52 of x (half an ulp of a,
// scaled, plus the product's rounding), and x - j is exact that close.
int short_places(double a) noexcept {
    double x = a * 1e6;
    std::uint64_t j = static_cast<std::uint64_t>(x + 0.5);
    if (std::fabs(x - static_cast<double>(j)) > x * 0x1p-51) return -1;
    if (static_cast<double>(j) / 1e6 != a) return -1;
    int k = 6;
    while (k > 0 && j % 10 == 0) {
        j /= 10;
        --k;
    }
    return k;
}

std::size_t digit_places(double a) noexcept {
    Digits g = shortest_digits(a);
    return g.e < g.n ? static_cast<std::size_t>(g.n - g.e) : 0;
}

}  // namespace

std::size_t dec_places(double v) noexcept {
    if (!std::isfinite(v) || v == 0.0) return 0;
    double a = std::fabs(v);
    if (a < kFastPlacesBound) {
        if (int k = short_places(a); k >= 0) return static_cast<std::size_t>(k);
    }
    return digit_places(a);
}

std::size_t dec_places_upto6(double v) noexcept {
    if (!std::isfinite(v) || v == 0.0) return 0;
    double a = std::fabs(v);
    if (a < kFastPlacesBound) {
        int k = short_places(a);
        return k >= 0 ? static_cast<std::size_t>(k) : 7;
    }
    std::size_t k = digit_places(a);
    return k < 7 ? k : 7;
}

namespace {

// zlib counts in 32 bits: hand it at most this much at once.
constexpr std::size_t kMaxPiece = 0xFFFFFFFFu;

// Gives the library the next piece of the input when it has taken the last.
struct Feed {
    const std::uint8_t* next;
    std::size_t left;
    template <class Stream>
    void refill(Stream& s) noexcept {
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
        return s.avail_in + left;
    }
};

struct DeflateStream {
    zng_stream s{};
    bool live = false;
    ~DeflateStream() {
        if (live) zng_deflateEnd(&s);
    }
};

bool deflate_init(zng_stream& s) noexcept {
    return zng_deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

// Runs one whole input through a freshly set-up (or reset) stream, appending
// the zlib stream to `out`.
Status deflate_all(zng_stream& s, std::string_view input, ByteBuf& out) {
    out.reserve(out.size() + zng_deflateBound(&s, input.size()));
    Feed feed{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()};
    while (true) {
        feed.refill(s);
        std::size_t room = out.capacity() - out.size();
        if (room == 0) {
            out.reserve(out.capacity() + out.capacity() / 2 + 64);
            room = out.capacity() - out.size();
        }
        std::size_t piece = room < kMaxPiece ? room : kMaxPiece;
        s.next_out = out.data() + out.size();
        s.avail_out = static_cast<std::uint32_t>(piece);
        int rc = zng_deflate(&s, feed.pending(s) == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.commit(piece - s.avail_out);
        if (rc == Z_STREAM_END) return {};
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(Error::os_error("compression failed"));
    }
}

}  // namespace

Result<ByteBuf> compress(std::string_view input) {
    DeflateStream st;
    if (!deflate_init(st.s)) return fail(Error::os_error("failed to initialise the compressor"));
    st.live = true;
    ByteBuf out;
    if (auto r = deflate_all(st.s, input, out); !r) return fail(std::move(r.error()));
    return out;
}

struct Compressor::Stream {
    zng_stream s{};
};

Compressor::~Compressor() {
    if (stream_) {
        zng_deflateEnd(&stream_->s);
        stream_->~Stream();
        mem::free(stream_);
    }
}

Result<std::string_view> Compressor::compress(std::string_view input) {
    if (!stream_) {
        void* mem = mem::alloc(sizeof(Stream));
        if (!mem) throw std::bad_alloc();
        auto* fresh = new (mem) Stream;
        if (!deflate_init(fresh->s)) {
            mem::free(mem);
            return fail(Error::os_error("failed to initialise the compressor"));
        }
        stream_ = fresh;
    } else if (zng_deflateReset(&stream_->s) != Z_OK) {
        return fail(Error::os_error("failed to reset the compressor"));
    }
    out_.clear();
    if (auto r = deflate_all(stream_->s, input, out_); !r) return fail(std::move(r.error()));
    return out_.view();
}

namespace {

constexpr std::size_t kStaging = 32768;

}  // namespace

struct Inflater::Stream {
    zng_stream s{};
};

Inflater::Inflater() = default;

Inflater::~Inflater() {
    if (stream_) {
        zng_inflateEnd(&stream_->s);
        delete stream_;
    }
}

Status Inflater::run(std::string_view input, ByteBuf& out, mem::CallBudget& budget) {
    out.clear();
    if (!stream_) {
        auto* st = new Stream;
        if (zng_inflateInit2(&st->s, 15) != Z_OK) {
            delete st;
            return fail(Error::os_error("corrupt deflate stream"));
        }
        stream_ = st;
    } else if (zng_inflateReset(&stream_->s) != Z_OK) {
        return fail(Error::os_error("corrupt deflate stream"));
    }
    zng_stream& s = stream_->s;
    Feed feed{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()};
    s.avail_in = 0;

    // The budget is the call's, over all its texts: a stream of many
    // strings, each modest, cannot add up to more than memory allows.
    auto make_room = [&]() -> bool {
        std::size_t room = budget.inflate_room();
        if (room == 0) return false;
        std::size_t chunk = out.size() < kStaging ? kStaging : out.size() / 2;
        if (chunk > room) chunk = room;
        if (chunk > kMaxPiece) chunk = kMaxPiece;
        s.next_out = out.tail(chunk);
        s.avail_out = static_cast<std::uint32_t>(chunk);
        return true;
    };
    auto commit = [&](std::uint8_t* start) {
        std::size_t made = static_cast<std::size_t>(s.next_out - start);
        out.commit(made);
        budget.charge_inflated(made);
    };
    auto too_large = [] {
        return Error::native(PyExc_MemoryError, "the inflated string does not fit in the available memory");
    };

    // Feed every input byte.
    while (true) {
        feed.refill(s);
        if (!make_room()) return fail(too_large());
        std::uint8_t* start = s.next_out;
        int rc = zng_inflate(&s, Z_NO_FLUSH);
        commit(start);
        if (rc == Z_STREAM_END) {
            if (feed.pending(s) > 0) return fail(Error::os_error("failed to write whole buffer"));
            return {};
        }
        if (rc == Z_OK) {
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
        if (!make_room()) return fail(too_large());
        std::uint8_t* start = s.next_out;
        int rc = zng_inflate(&s, Z_FINISH);
        commit(start);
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

Result<ByteBuf> decompress(std::string_view input, mem::CallBudget& budget) {
    Inflater inflater;
    ByteBuf out;
    if (auto s = inflater.run(input, out, budget); !s) return fail(std::move(s.error()));
    return out;
}

std::optional<Utf8Error> check_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t start = i;
        auto bad = [&](std::size_t len) { return Utf8Error{start, len}; };
        auto cont = [&](std::size_t k) { return (p[start + k] & 0xC0) == 0x80; };
        std::size_t width;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        else return bad(1);
        if (start + 1 >= n) return bad(0);
        std::uint8_t c = p[start + 1];
        bool second_ok;
        switch (b) {
        case 0xE0: second_ok = c >= 0xA0 && c <= 0xBF; break;
        case 0xED: second_ok = c >= 0x80 && c <= 0x9F; break;
        case 0xF0: second_ok = c >= 0x90 && c <= 0xBF; break;
        case 0xF4: second_ok = c >= 0x80 && c <= 0x8F; break;
        default: second_ok = (c & 0xC0) == 0x80; break;
        }
        if (!second_ok) return bad(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= n) return bad(0);
            if (!cont(k)) return bad(k);
        }
        i = start + width;
    }
    return std::nullopt;
}

std::string describe(const Utf8Error& e) {
    if (e.error_len == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
}

std::uint32_t adler32(const std::uint8_t* data, std::size_t n, std::uint32_t adler) noexcept {
    return zng_adler32_z(adler, data, n);
}

Result<std::uint32_t> adler(std::int64_t fd) {
    auto file = io::MappedFile::open(fd);
    if (!file) return fail(std::move(file.error()));
    // A cut made meanwhile ends the sum at the next piece.
    return adler32_in_pieces(file->data(), file->size(), [&]() -> Status {
        if (auto whole = file->intact(); !whole) return whole;
        if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
        return {};
    });
}

}  // namespace velmor::utils
