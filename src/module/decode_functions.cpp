// unpack, unpackf, decode_varint, checksum and checksum_file.
#include "dec/decode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"
#include "codec/zlib.hpp"
#include "io/file_checksum.hpp"

namespace velmor::module {

namespace {

// The names give both the keyword each parameter answers to and its position; the display text
// opens every argument error, as in "unpack() missing 1 required positional argument:
// 'max_depth'".
constexpr Signature unpack_sig{"unpack()", {"buffer", "offset", "max_depth"}};
constexpr Signature unpackf_sig{"unpackf()", {"fd", "offset", "max_depth"}};
constexpr Signature decode_varint_sig{"decode_varint()", {"buffer", "offset"}};
constexpr Signature checksum_sig{"checksum()", {"bts"}};
constexpr Signature checksum_file_sig{"checksum_file()", {"fd"}};

PyObject* unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // offset converts as an unsigned size, so a negative offset fails before decoding with the
        // note for 'offset', and max_depth must fit 32 signed bits; the decoded object and the
        // unsigned count returned with it come back as a two-item tuple.
        return unpack_sig.with<ByteInput, std::size_t, std::int32_t>(
            args, nargs, kwnames,
            [](const ByteInput& buffer, std::size_t offset, std::int32_t depth) -> Result<py::Ref> {
                auto r = VELMOR_TRY(dec::unpack(buffer.view(), offset, depth));
                return pair_result(std::move(r.first), r.second);
            });
    });
}

PyObject* unpackf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // The descriptor is taken as a signed 64-bit int and passed on as it is, with no range
        // check here beyond that.
        return unpackf_sig.with<std::int64_t, std::size_t, std::int32_t>(
            args, nargs, kwnames, [](std::int64_t fd, std::size_t offset, std::int32_t depth) -> Result<py::Ref> {
                auto r = VELMOR_TRY(dec::unpack_from_file(fd, offset, depth));
                return pair_result(std::move(r.first), r.second);
            });
    });
}

PyObject* decode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        return decode_varint_sig.with<ByteInput, std::size_t>(
            args, nargs, kwnames, [](const ByteInput& buffer, std::size_t offset) -> Result<py::Ref> {
                auto v = VELMOR_TRY(dec::decode_varint(buffer.view(), offset));
                // Returned as the tuple (value, read), both as Python ints.
                return u64_pair_result(v.value, v.read);
            });
    });
}

PyObject* checksum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        // Only a bytes object or subclass is accepted, borrowed without a copy; the callback given
        // to adler32_in_pieces runs pending Python signal handlers, and an exception from one
        // becomes the call's error.
        return checksum_sig.with<std::string_view>(args, nargs, kwnames, [](std::string_view bts) -> Result<py::Ref> {
            const std::uint32_t sum = VELMOR_TRY(
                codec::adler32_in_pieces(reinterpret_cast<const std::uint8_t*>(bts.data()), bts.size(), []() -> Status {
                    if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
                    return {};
                }));
            return py::checked(PyLong_FromUnsignedLong(sum));
        });
    });
}

PyObject* checksum_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        return checksum_file_sig.with<std::int64_t>(args, nargs, kwnames, [](std::int64_t fd) -> Result<py::Ref> {
            auto sum = VELMOR_TRY(io::file_adler32(fd));
            return py::checked(PyLong_FromUnsignedLong(sum));
        });
    });
}

}  // namespace

// Each docstring opens with the call form, a line of two dashes and a blank line, the layout from
// which the interpreter derives the function's __text_signature__.
PyMethodDef unpack_def{"unpack", as_method<unpack>(), kFlags, "unpack(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef unpackf_def{"unpackf", as_method<unpackf>(), kFlags, "unpackf(fd, offset, max_depth)\n--\n\n"};
PyMethodDef decode_varint_def{"decode_varint", as_method<decode_varint>(), kFlags,
                              "decode_varint(buffer, offset)\n--\n\n"};
PyMethodDef checksum_def{"checksum", as_method<checksum>(), kFlags, "checksum(bts)\n--\n\n"};
PyMethodDef checksum_file_def{"checksum_file", as_method<checksum_file>(), kFlags, "checksum_file(fd)\n--\n\n"};

}  // namespace velmor::module
