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
        VELMOR_CONVERT(a, explains_sig.parse(args, nargs, kwnames));
        VELMOR_CONVERT(buffer, a->as<ByteInput>(0));
        VELMOR_CONVERT(offset, a->as<std::size_t>(1));
        VELMOR_CONVERT(depth, a->as<std::int32_t>(2));
        auto trace = shadow::explains(buffer->view(), *offset, *depth);
        if (!trace) return fail(std::move(trace.error()));
        return py::checked(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(trace->data()),
                                                       static_cast<Py_ssize_t>(trace->size())));
    });
}

PyObject* explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        VELMOR_CONVERT(a, explain_sig.parse(args, nargs, kwnames));
        VELMOR_CONVERT(fd, a->as<std::int64_t>(0));
        py::Ref file = py::Ref::new_ref(a->object(1));
        VELMOR_CONVERT(offset, a->as<std::size_t>(2));
        VELMOR_CONVERT(depth, a->as<std::int32_t>(3));
        if (auto s = shadow::explain(*fd, file.get(), *offset, *depth); !s) return fail(std::move(s.error()));
        return none_result();
    });
}

}  // namespace

PyMethodDef explains_def{"explains", as_method<explains>(), kFlags, "explains(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef explain_def{"explain", as_method<explain>(), kFlags,
                        "explain(file_descriptor, py_file, offset, max_depth)\n--\n\n"};

}  // namespace velmor::module
