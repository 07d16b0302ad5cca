// pack, packf, encode_float and encode_varint.
#include "enc/encode.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"

namespace velmor::module {

namespace {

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
        auto a = pack_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        py::Ref data = py::Ref::new_ref(a->object(0));
        auto pv = a->as<std::uint8_t>(1);
        if (!pv) return pass_up(pv);
        auto depth = a->as<std::int32_t>(2);
        if (!depth) return pass_up(depth);
        auto limit = a->as<double>(3);
        if (!limit) return pass_up(limit);
        auto slen = a->as<std::int32_t>(4);
        if (!slen) return pass_up(slen);
        auto out = enc::pack(data.get(), *pv, *depth, *slen, *limit);
        if (!out) return pass_up(out);
        return bytes_result(*out);
    });
}

PyObject* packf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = packf_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        py::Ref file = py::Ref::new_ref(a->object(0));
        py::Ref data = py::Ref::new_ref(a->object(1));
        auto pv = a->as<std::uint8_t>(2);
        if (!pv) return pass_up(pv);
        auto depth = a->as<std::int32_t>(3);
        if (!depth) return pass_up(depth);
        auto limit = a->as<double>(4);
        if (!limit) return pass_up(limit);
        auto slen = a->as<std::int32_t>(5);
        if (!slen) return pass_up(slen);
        if (auto s = enc::pack_to_file(file.get(), data.get(), *pv, *depth, *slen, *limit); !s)
            return pass_up(s);
        return none_result();
    });
}

PyObject* encode_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = encode_float_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto value = a->as<double>(0);
        if (!value) return pass_up(value);
        Options opts(kEncodeFloatMaxDepth, kEncodeFloatStringLengthLimit, kEncodeFloatLimit);
        io::MemoryWriter w;
        (void)enc::encode_float(*value, w, opts);
        return bytes_result(w.bytes());
    });
}

PyObject* encode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = encode_varint_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto number = a->as<std::uint64_t>(0);
        if (!number) return pass_up(number);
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
