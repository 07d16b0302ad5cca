// unpack, unpackf, decode_varint, checksum and checksum_file.
#include "dec/decode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"
#include "codec/zlib.hpp"
#include "io/file_checksum.hpp"

namespace velmor::module {

namespace {

constexpr Signature unpack_sig{"unpack()", {"buffer", "offset", "max_depth"}};
constexpr Signature unpackf_sig{"unpackf()", {"fd", "offset", "max_depth"}};
constexpr Signature decode_varint_sig{"decode_varint()", {"buffer", "offset"}};
constexpr Signature checksum_sig{"checksum()", {"bts"}};
constexpr Signature checksum_file_sig{"checksum_file()", {"fd"}};

PyObject* unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = unpack_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto buffer = a->as<ByteInput>(0);
        if (!buffer) return pass_up(buffer);
        auto offset = a->as<std::size_t>(1);
        if (!offset) return pass_up(offset);
        auto depth = a->as<std::int32_t>(2);
        if (!depth) return pass_up(depth);
        auto r = dec::unpack(buffer->view(), *offset, *depth);
        if (!r) return pass_up(r);
        return pair_result(std::move(r->first), r->second);
    });
}

PyObject* unpackf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = unpackf_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto fd = a->as<std::int64_t>(0);
        if (!fd) return pass_up(fd);
        auto offset = a->as<std::size_t>(1);
        if (!offset) return pass_up(offset);
        auto depth = a->as<std::int32_t>(2);
        if (!depth) return pass_up(depth);
        auto r = dec::unpack_from_file(*fd, *offset, *depth);
        if (!r) return pass_up(r);
        return pair_result(std::move(r->first), r->second);
    });
}

PyObject* decode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = decode_varint_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto buffer = a->as<ByteInput>(0);
        if (!buffer) return pass_up(buffer);
        auto offset = a->as<std::size_t>(1);
        if (!offset) return pass_up(offset);
        auto v = dec::decode_varint(buffer->view(), *offset);
        if (!v) return pass_up(v);
        return u64_pair_result(v->value, v->read);
    });
}

PyObject* checksum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = checksum_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto bts = a->as<std::string_view>(0);
        if (!bts) return pass_up(bts);
        auto sum = codec::adler32_in_pieces(reinterpret_cast<const std::uint8_t*>(bts->data()), bts->size(),
                                            []() -> Status {
                                                if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
                                                return {};
                                            });
        if (!sum) return pass_up(sum);
        return py::checked(PyLong_FromUnsignedLong(*sum));
    });
}

PyObject* checksum_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = checksum_file_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto fd = a->as<std::int64_t>(0);
        if (!fd) return pass_up(fd);
        auto sum = io::file_adler32(*fd);
        if (!sum) return pass_up(sum);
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
