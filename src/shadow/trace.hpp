// The explainer's walk: a second reader of the format that writes a trace
// line for every step while it decodes. Everything here is written once
// against ByteWriter; each .cpp instantiates its templates for both writers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "mem/alloc.hpp"
#include "dec/parsed.hpp"
#include "dec/primitives.hpp"
#include "io/file_writer.hpp"
#include "io/mapped_file.hpp"
#include "io/writer.hpp"
#include "format/options.hpp"
#include "py/error.hpp"
#include "text/float_text.hpp"

namespace velmor::shadow {

using dec::Input;

// A reader's value and its end offset: one past the last byte it read.
template <class T>
struct Read {
    T value;
    std::size_t end;
};

// What the walk keeps of one value: its kind, and of a scalar what a
// datetime or a cache offer reads of it. A container keeps nothing of its
// items, which no line looks back at, so the walk's memory stays flat
// however many there are. The text views the input, the inflated text or
// a cache entry, and holds until the walk reads on.
struct Value {
    using Kind = dec::ParsedData::Kind;
    Kind kind = Kind::None;
    // Int: the value; DateTimeOffset: the offset in seconds.
    std::int64_t i = 0;
    // Float: the value; DateTime*: the timestamp.
    double f = 0.0;
    // String, Bytes (its length only matters), DateTimeIana.
    std::string_view text{};
};

// --- lines -------------------------------------------------------------------

// The indent of a step line: one kIndentUnit per level below the top, at
// most kMaxIndent of them, so that deep traces stay readable.
inline constexpr char kIndentUnit = '\t';
inline constexpr std::uint32_t kMaxIndent = 10;

struct Indent {
    std::uint32_t tabs;
    explicit Indent(std::uint32_t depth) noexcept
        : tabs(depth == 0 ? 0 : depth - 1 < kMaxIndent ? depth - 1 : kMaxIndent) {}
};

// A tag byte as "0x" and upper-case hex digits without leading zeros.
struct Hex {
    std::uint8_t byte;
};

inline void put(Text& out, const Indent& i) { out.append(i.tabs, kIndentUnit); }
inline void put(Text& out, Hex h) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.append("0x");
    if (h.byte >= 16) out.push_back(digits[h.byte >> 4]);
    out.push_back(digits[h.byte & 15]);
}
inline void put(Text& out, double v) { text::float_text(v, out); }
inline void put(Text& out, std::string_view s) { out.append(s); }
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
inline void put(Text& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// One line's template: checked when it is compiled to hold one "{}" per
// argument and to end in its only line feed.
template <class... Args>
struct Template {
    std::string_view text;

    template <std::size_t N>
    consteval Template(const char (&s)[N]) : text(s, N - 1) {
        std::size_t holes = 0, feeds = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (s[i] == '\n') ++feeds;
            if (s[i] == '{' && s[i + 1] == '}') {
                ++holes;
                ++i;
            }
        }
        if (holes != sizeof...(Args)) throw "the template's placeholders do not match its arguments";
        if (feeds != 1 || N < 2 || s[N - 2] != '\n') throw "a template is one line ending in a line feed";
    }
};

template <class... Args>
Text format(std::type_identity_t<Template<Args...>> t, const Args&... args) {
    Text out;
    out.reserve(t.text.size() + 16 * sizeof...(Args));
    std::size_t pos = 0;
    [[maybe_unused]] auto fill = [&](const auto& a) {
        std::size_t hole = t.text.find("{}", pos);
        out.append(t.text.substr(pos, hole - pos));
        put(out, a);
        pos = hole + 2;
    };
    (fill(args), ...);
    out.append(t.text.substr(pos));
    return out;
}

// Formats one line whole and hands it to the writer in one write_all.
template <io::ByteWriter W, class... Args>
[[gnu::noinline]] Status emit(W& w, std::type_identity_t<Template<Args...>> t, const Args&... args) {
    Text line = format<Args...>(t, args...);
    return w.write_all(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// A failure text of the walk: returned, never written.
template <class... Args>
[[gnu::noinline]] Error failure(std::type_identity_t<Template<Args...>> t, const Args&... args) {
    Text text = format<Args...>(t, args...);
    return Error::value_error(std::string(text.data(), text.size()));
}

// A failure that is written as its own line too; a failed write wins. Always
// a failure, in the form fail() gives, which any Result takes.
template <io::ByteWriter W, class... Args>
[[gnu::noinline]] std::unexpected<Error> failure_line(W& w, std::type_identity_t<Template<Args...>> t,
                                                      const Args&... args) {
    Text text = format<Args...>(t, args...);
    VELMOR_TRY(w.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return fail(Error::value_error(std::string(text.data(), text.size())));
}

// --- the walk ----------------------------------------------------------------

// One value at `offset` and `depth`: banner, step lines, cache offers.
template <io::ByteWriter W>
Result<Read<Value>> explain_value(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w);

// Scalar readers.
template <io::ByteWriter W>
Result<Read<std::uint64_t>> explain_varint(Input in, std::size_t offset, W& w, std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<double>> explain_float(Input in, std::size_t offset, W& w, std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<double>> explain_optimized_float(Input in, std::size_t offset, std::uint8_t tag, W& w,
                                            std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<double>> parse_float(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w);
// Bytes and strings come back as views of their payload, copied nowhere.
template <io::ByteWriter W>
Result<Read<Value>> explain_bytes(Input in, std::size_t offset, W& w, std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<Value>> explain_string(Input in, std::size_t offset, std::uint8_t tag, W& w,
                                  std::uint32_t depth, DecodeOptions& opts);

// Cache readers: the entries the walk has admitted so far.
template <io::ByteWriter W>
Result<Read<Value>> explain_cached_string(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                         std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<Value>> explain_cached_float(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                        std::uint32_t depth);
template <io::ByteWriter W>
Result<Read<Value>> explain_cached_int(Input in, std::size_t offset, const DecodeOptions& caches, W& w,
                                      std::uint32_t depth);

// Container readers; `depth` is the depth of the items. Each gives the
// container's end offset. explain_list reads tags 14 and 81..90,
// explain_tuple 15 and 56..59; a dict's items are read key, value, key,
// value, ... in stream order.
template <io::ByteWriter W>
Result<std::size_t> explain_list(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                std::uint32_t depth, W& w);
template <io::ByteWriter W>
Result<std::size_t> explain_set(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w);
template <io::ByteWriter W>
Result<std::size_t> explain_tuple(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                 std::uint32_t depth, W& w);
template <io::ByteWriter W>
Result<std::size_t> explain_dict(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w);

// The writer of a trace read from a mapped file: a FileObjectWriter that
// takes no more lines once the file is found shortened, since what was read
// past the cut is zeros, not the file.
class FileTraceWriter {
public:
    FileTraceWriter(io::FileObjectWriter& out, io::MappedFile& file) noexcept : out_(out), file_(file) {}
    Status write_all(const std::uint8_t* p, std::size_t n) {
        if (file_.shrank()) [[unlikely]]
            return file_.intact();
        return out_.write_all(p, n);
    }
    void read_past(std::size_t offset) noexcept { file_.release_before(offset); }

private:
    io::FileObjectWriter& out_;
    io::MappedFile& file_;
};

// The walk, which only goes forward, is done with the input before
// `offset`: a trace of a mapped file lets those pages go, so that its
// resident memory stays flat however long the file is.
template <io::ByteWriter W>
void read_past(W& w, std::size_t offset) noexcept {
    if constexpr (requires { w.read_past(offset); }) w.read_past(offset);
}

// Instantiates a function template for both writers.
#define VELMOR_SHADOW_FOR_WRITERS(X) \
    X(io::MemoryWriter)              \
    X(FileTraceWriter)

}  // namespace velmor::shadow
