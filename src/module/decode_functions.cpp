// unpack, unpackf, decode_varint, checksum and checksum_file.
#include "dec/decode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"
#include "codec/zlib.hpp"
#include "io/file_checksum.hpp"

namespace velmor::module {

namespace {

const Signature unpack_sig{"unpack()", {"buffer", "offset", "max_depth"}};
const Signature unpackf_sig{"unpackf()", {"fd", "offset", "max_depth"}};
const Signature decode_varint_sig{"decode_varint()", {"buffer", "offset"}};
const Signature checksum_sig{"checksum()", {"bts"}};
const Signature checksum_file_sig{"checksum_file()", {"fd"}};

#define VELMOR_CONVERT(var, expr)                    \
    auto var = (expr);                               \
    if (!var) return fail(std::move(var.error()));

PyObject* unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[3];
        if (auto s = parse_args(unpack_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(buffer, to_byte_buffer(a[0], "buffer"));
        VELMOR_CONVERT(offset, to_usize(a[1], "offset"));
        VELMOR_CONVERT(depth, to_i32(a[2], "max_depth"));
        auto r = dec::unpack(std::move(*buffer), *offset, *depth);
        if (!r) return fail(std::move(r.error()));
        return pair_result(std::move(r->first), r->second);
    });
}

PyObject* unpackf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[3];
        if (auto s = parse_args(unpackf_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(fd, to_i64(a[0], "fd"));
        VELMOR_CONVERT(offset, to_usize(a[1], "offset"));
        VELMOR_CONVERT(depth, to_i32(a[2], "max_depth"));
        auto r = dec::unpack_from_file(*fd, *offset, *depth);
        if (!r) return fail(std::move(r.error()));
        return pair_result(std::move(r->first), r->second);
    });
}

PyObject* decode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[2];
        if (auto s = parse_args(decode_varint_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(buffer, to_byte_buffer(a[0], "buffer"));
        VELMOR_CONVERT(offset, to_usize(a[1], "offset"));
        auto v = dec::decode_varint(dec::Input(buffer->data(), buffer->size()), *offset);
        if (!v) return fail(std::move(v.error()));
        return u64_pair_result(v->value, v->read);
    });
}

PyObject* checksum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[1];
        if (auto s = parse_args(checksum_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(bts, to_bytes_view(a[0], "bts"));
        auto sum = codec::adler32_in_pieces(reinterpret_cast<const std::uint8_t*>(bts->data()), bts->size(),
                                            []() -> Status {
                                                if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
                                                return {};
                                            });
        if (!sum) return fail(std::move(sum.error()));
        return py::checked(PyLong_FromUnsignedLong(*sum));
    });
}

PyObject* checksum_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[1];
        if (auto s = parse_args(checksum_file_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(fd, to_i64(a[0], "fd"));
        auto sum = io::file_adler32(*fd);
        if (!sum) return fail(std::move(sum.error()));
        return py::checked(PyLong_FromUnsignedLong(*sum));
    });
}

}  // namespace

PyMethodDef unpack_def{"unpack", as_method<unpack>(), kFlags, "unpack(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef unpackf_def{"unpackf", as_method<unpackf>(), kFlags, "unpackf(fd, offset, max_depth)\n--\n\n"};
PyMethodDef decode_varint_def{"decode_varint", as_method<decode_varint>(), kFlags,
                              "decode_varint(buffer, offset)\n--\n\n"};
PyMethodDef checksum_def{"checksum", as_method<checksum>(), kFlags, "checksum(bts)\n--\n\n"};
PyMethodDef checksum_file_def{"checksum_file", as_method<checksum_file>(), kFlags, "checksum_file(fd)\n--\n\n"};

}  // namespace velmor::module
