// explains and explain.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "shadow/explain.hpp"

namespace velmor::module {

namespace {

constexpr Signature explains_sig{"explains()", {"buffer", "offset", "max_depth"}};
constexpr Signature explain_sig{"explain()", {"file_descriptor", "py_file", "offset", "max_depth"}};

PyObject* explains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = explains_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto buffer = a->as<ByteInput>(0);
        if (!buffer) return pass_up(buffer);
        auto offset = a->as<std::size_t>(1);
        if (!offset) return pass_up(offset);
        auto depth = a->as<std::int32_t>(2);
        if (!depth) return pass_up(depth);
        auto trace = shadow::explains(buffer->view(), *offset, *depth);
        if (!trace) return pass_up(trace);
        return py::checked(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(trace->data()),
                                                       static_cast<Py_ssize_t>(trace->size())));
    });
}

PyObject* explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        auto a = explain_sig.parse(args, nargs, kwnames);
        if (!a) return pass_up(a);
        auto fd = a->as<std::int64_t>(0);
        if (!fd) return pass_up(fd);
        py::Ref file = py::Ref::new_ref(a->object(1));
        auto offset = a->as<std::size_t>(2);
        if (!offset) return pass_up(offset);
        auto depth = a->as<std::int32_t>(3);
        if (!depth) return pass_up(depth);
        if (auto s = shadow::explain(*fd, file.get(), *offset, *depth); !s) return pass_up(s);
        return none_result();
    });
}

}  // namespace

PyMethodDef explains_def{"explains", as_method<explains>(), kFlags, "explains(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef explain_def{"explain", as_method<explain>(), kFlags,
                        "explain(file_descriptor, py_file, offset, max_depth)\n--\n\n"};

}  // namespace velmor::module
