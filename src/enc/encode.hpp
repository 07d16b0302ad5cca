// The encoder: one Python value into one stream.
#pragma once

#include <cstdint>
#include <string_view>

#include "mem/alloc.hpp"
#include "io/file_writer.hpp"
#include "io/writer.hpp"
#include "format/options.hpp"
#include "py/error.hpp"

namespace velmor::enc {

// The stream of `data` in memory: header byte, then the value.
Result<ByteBuf> pack(PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                     std::int32_t string_length_limit, double float_limit);
// The same stream handed to py_file.write(), then py_file.flush().
Status pack_to_file(PyObject* py_file, PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                    std::int32_t string_length_limit, double float_limit);

// The recursive dispatcher: depth test, exact-type dispatch, the writer.
template <io::ByteWriter W>
Status encode(PyObject* value, W& w, std::uint32_t depth, Options& opts);
// encode() inlined: the container writers use it for their items, so that
// scalars, most items, are written without a call of the dispatcher.
template <io::ByteWriter W>
Status encode_item(PyObject* value, W& w, std::uint32_t depth, Options& opts);

// Scalar writers.
template <io::ByteWriter W>
Status encode_varint(std::uint64_t v, W& w);
template <io::ByteWriter W>
Status encode_int(std::int64_t v, W& w, Options& opts);
template <io::ByteWriter W>
Status encode_float(double v, W& w, Options& opts);
// `hash` is the interpreter's hash of the str (see Options::find_string);
// only a text that the cache may admit needs it (0 < length <= 250).
// `str` is the str whose UTF-8 form `utf8` is, or null for a text built
// natively: a long str met again reuses the form it took the first time.
template <io::ByteWriter W>
Status encode_string(std::string_view utf8, std::uint64_t hash, W& w, Options& opts, PyObject* str = nullptr);
template <io::ByteWriter W>
Status encode_bytes(std::string_view bytes, W& w);

// Container writers; `depth` is the depth of the items.
template <io::ByteWriter W>
Status encode_list(PyObject* list, std::uint32_t depth, W& w, Options& opts);
template <io::ByteWriter W>
Status encode_tuple(PyObject* tuple, std::uint32_t depth, W& w, Options& opts);
template <io::ByteWriter W>
Status encode_set(PyObject* set, std::uint32_t depth, W& w, Options& opts);
template <io::ByteWriter W>
Status encode_dict(PyObject* dict, std::uint32_t depth, W& w, Options& opts);

// Writes one tag byte.
template <io::ByteWriter W>
inline Status put_tag(W& w, std::uint8_t tag) {
    return w.write_byte(tag);
}

// Writers that let a value be built in place skip the staging copy of tags,
// varints and short strings.
template <class W>
concept InPlaceWriter = requires(W& w, std::size_t n) {
    { w.room(n) } -> std::same_as<std::uint8_t*>;
    w.commit(n);
};

// Room at the end of the output for a run of at most n bytes, or null where
// the run must be staged and handed over by write_all/write_tagged (the file
// writer near its buffer's edge, a writer without room()).
template <io::ByteWriter W>
[[gnu::always_inline]] inline std::uint8_t* room(W& w, std::size_t n) {
    if constexpr (InPlaceWriter<W>) return w.room(n);
    else return nullptr;
}

// The text of a str with each unpaired surrogate as three U+FFFD, as the
// encoder uses for zone keys and type names, or the interpreter's failure
// when it cannot be read at all.
Result<Text> lossy_utf8(PyObject* str);

}  // namespace velmor::enc
