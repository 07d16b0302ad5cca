// pack, packf, encode_float and encode_varint.
#include "enc/encode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"

namespace velmor::module {

namespace {

// Parameter order here is the Python order and the with<> types below follow it; the lambdas then
// pass slen before limit, the order enc::pack and enc::pack_to_file are called with.
constexpr Signature pack_sig{"pack()", {"data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
constexpr Signature packf_sig{
    "packf()", {"py_file", "data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
constexpr Signature encode_float_sig{"encode_float()", {"value"}};

// The limits of the Options encode_float() writes its one float with. Only
// the float limit, 2^28 - 1, decides anything (decimal or full form); a
// lone float meets no depth or string limit.
constexpr std::uint32_t kEncodeFloatMaxDepth = 1000;
constexpr std::uint64_t kEncodeFloatStringLengthLimit = 100;
constexpr double kEncodeFloatLimit = 268435455.0;
constexpr Signature encode_varint_sig{"encode_varint()", {"number"}};

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // protocol_version must fit 0..255 and max_depth and string_length_limit 32 signed bits;
        // data is held as the object itself, unconverted.
        return pack_sig.with<py::Ref, std::uint8_t, std::int32_t, double, std::int32_t>(
            args, nargs, kwnames,
            [](const py::Ref& data, std::uint8_t pv, std::int32_t depth, double limit,
               std::int32_t slen) -> Result<py::Ref> {
                auto out = VELMOR_TRY(enc::pack(data.get(), pv, depth, slen, limit));
                return bytes_result(out);
            });
    });
}

PyObject* packf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        return packf_sig.with<py::Ref, py::Ref, std::uint8_t, std::int32_t, double, std::int32_t>(
            args, nargs, kwnames,
            [](const py::Ref& file, const py::Ref& data, std::uint8_t pv, std::int32_t depth, double limit,
               std::int32_t slen) -> Result<py::Ref> {
                // Any failure from pack_to_file becomes the call's error; on success the function
                // returns None.
                VELMOR_TRY(enc::pack_to_file(file.get(), data.get(), pv, depth, slen, limit));
                return none_result();
            });
    });
}

PyObject* encode_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // value arrives through __float__ or __index__, so ints are accepted too; the bytes
        // written to the in-memory writer come back as a new bytes object.
        return encode_float_sig.with<double>(args, nargs, kwnames, [](double value) -> Result<py::Ref> {
            Options opts(kEncodeFloatMaxDepth, kEncodeFloatStringLengthLimit, kEncodeFloatLimit);
            io::MemoryWriter w;
            (void)enc::encode_float(value, w, opts);
            return bytes_result(w.bytes());
        });
    });
}

PyObject* encode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // number goes through the interpreter's unsigned 64-bit conversion, so a negative int or
        // one of 2^64 or more fails with the note for 'number'.
        return encode_varint_sig.with<std::uint64_t>(args, nargs, kwnames, [](std::uint64_t number) -> Result<py::Ref> {
            io::MemoryWriter w;
            (void)enc::encode_varint(number, w);
            return bytes_result(w.bytes());
        });
    });
}

}  // namespace

// The docstrings repeat each Signature's names in order, keeping the text signature in step with
// what parse_args accepts.
PyMethodDef pack_def{"pack", as_method<pack>(), kFlags,
                     "pack(data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n"};
PyMethodDef packf_def{"packf", as_method<packf>(), kFlags,
                      "packf(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n"};
PyMethodDef encode_float_def{"encode_float", as_method<encode_float>(), kFlags, "encode_float(value)\n--\n\n"};
PyMethodDef encode_varint_def{"encode_varint", as_method<encode_varint>(), kFlags, "encode_varint(number)\n--\n\n"};

}  // namespace velmor::module
