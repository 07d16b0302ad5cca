// explains and explain.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "shadow/explain.hpp"

namespace velmor::module {

namespace {

const Signature explains_sig{"explains()", {"buffer", "offset", "max_depth"}};
const Signature explain_sig{"explain()", {"file_descriptor", "py_file", "offset", "max_depth"}};

#define VELMOR_CONVERT(var, expr)                    \
    auto var = (expr);                               \
    if (!var) return fail(std::move(var.error()));

PyObject* explains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[3];
        if (auto s = parse_args(explains_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(buffer, to_byte_buffer(a[0], "buffer"));
        VELMOR_CONVERT(offset, to_usize(a[1], "offset"));
        VELMOR_CONVERT(depth, to_i32(a[2], "max_depth"));
        auto trace = shadow::explains(std::move(*buffer), *offset, *depth);
        if (!trace) return fail(std::move(trace.error()));
        return py::checked(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(trace->data()),
                                                       static_cast<Py_ssize_t>(trace->size())));
    });
}

PyObject* explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        PyObject* a[4];
        if (auto s = parse_args(explain_sig, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
        VELMOR_CONVERT(fd, to_i64(a[0], "file_descriptor"));
        py::Ref file = py::Ref::new_ref(a[1]);
        VELMOR_CONVERT(offset, to_usize(a[2], "offset"));
        VELMOR_CONVERT(depth, to_i32(a[3], "max_depth"));
        if (auto s = shadow::explain(*fd, file.get(), *offset, *depth); !s) return fail(std::move(s.error()));
        return none_result();
    });
}

}  // namespace

PyMethodDef explains_def{"explains", as_method<explains>(), kFlags, "explains(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef explain_def{"explain", as_method<explain>(), kFlags,
                        "explain(file_descriptor, py_file, offset, max_depth)\n--\n\n"};

}  // namespace velmor::module
