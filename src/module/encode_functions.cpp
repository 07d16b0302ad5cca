// pack, packf, encode_float and encode_varint.
#include "enc/encode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"

namespace velmor::module {

namespace {

const Signature pack_sig{"pack()", {"data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
const Signature packf_sig{"packf()",
                          {"py_file", "data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
const Signature encode_float_sig{"encode_float()", {"value"}};
const Signature encode_varint_sig{"encode_varint()", {"number"}};

#define VELMOR_CONVERT(var, expr)                    \
    auto var = (expr);                               \
    if (!var) return fail(std::move(var.error()));

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[5];
        if (auto s = parse_args(pack_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        py::Ref data = py::Ref::new_ref(a[0]);
        VELMOR_CONVERT(pv, to_u8(a[1], "protocol_version"));
        VELMOR_CONVERT(depth, to_i32(a[2], "max_depth"));
        VELMOR_CONVERT(limit, to_f64(a[3], "float_limit"));
        VELMOR_CONVERT(slen, to_i32(a[4], "string_length_limit"));
        auto out = enc::pack(data.get(), *pv, *depth, *slen, *limit);
        if (!out) return fail(std::move(out.error()));
        return bytes_result(*out);
    });
}

PyObject* packf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[6];
        if (auto s = parse_args(packf_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        py::Ref file = py::Ref::new_ref(a[0]);
        py::Ref data = py::Ref::new_ref(a[1]);
        VELMOR_CONVERT(pv, to_u8(a[2], "protocol_version"));
        VELMOR_CONVERT(depth, to_i32(a[3], "max_depth"));
        VELMOR_CONVERT(limit, to_f64(a[4], "float_limit"));
        VELMOR_CONVERT(slen, to_i32(a[5], "string_length_limit"));
        if (auto s = enc::pack_to_file(file.get(), data.get(), *pv, *depth, *slen, *limit); !s)
            return fail(std::move(s.error()));
        return none_result();
    });
}

PyObject* encode_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[1];
        if (auto s = parse_args(encode_float_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(value, to_f64(a[0], "value"));
        Options opts(1000, 100, 268435455.0);
        io::MemoryWriter w;
        (void)enc::encode_float(*value, w, opts);
        return bytes_result(w.bytes());
    });
}

PyObject* encode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[1];
        if (auto s = parse_args(encode_varint_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(number, to_u64(a[0], "number"));
        io::MemoryWriter w;
        (void)enc::encode_varint(*number, w);
        return bytes_result(w.bytes());
    });
}

}  // namespace

PyMethodDef pack_def{"pack", as_method<pack>(), kFlags,
                     "pack(data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n"};
PyMethodDef packf_def{"packf", as_method<packf>(), kFlags,
                      "packf(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n"};
PyMethodDef encode_float_def{"encode_float", as_method<encode_float>(), kFlags, "encode_float(value)\n--\n\n"};
PyMethodDef encode_varint_def{"encode_varint", as_method<encode_varint>(), kFlags, "encode_varint(number)\n--\n\n"};

}  // namespace velmor::module
