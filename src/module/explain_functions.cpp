// explains and explain.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "shadow/explain.hpp"

namespace velmor::module {

namespace {

// The three names pair in order with the three types given to with<> in explains(), so a rename or
// a new parameter must change both lists together.
constexpr Signature explains_sig{"explains()", {"buffer", "offset", "max_depth"}};
constexpr Signature explain_sig{"explain()", {"file_descriptor", "py_file", "offset", "max_depth"}};

// call_boundary raises the lambda's failure and returns null, so a failed explain or conversion
// never reaches the interpreter as a value.
PyObject* explains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        return explains_sig.with<ByteInput, std::size_t, std::int32_t>(
            args, nargs, kwnames,
            [](const ByteInput& buffer, std::size_t offset, std::int32_t depth) -> Result<py::Ref> {
                // The trace becomes a str through PyUnicode_FromStringAndSize, which decodes it as
                // UTF-8, so trace bytes that are not valid UTF-8 fail the call with
                // UnicodeDecodeError.
                auto trace = VELMOR_TRY(shadow::explains(buffer.view(), offset, depth));
                return py::checked(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(trace.data()),
                                                               static_cast<Py_ssize_t>(trace.size())));
            });
    });
}

// Takes a descriptor and a Python file object together and hands both to shadow::explain.
PyObject* explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> Result<py::Ref> {
        return explain_sig.with<std::int64_t, py::Ref, std::size_t, std::int32_t>(
            args, nargs, kwnames,
            [](std::int64_t fd, const py::Ref& file, std::size_t offset, std::int32_t depth) -> Result<py::Ref> {
                // Only a failure matters here; on success the call returns None.
                VELMOR_TRY(shadow::explain(fd, file.get(), offset, depth));
                return none_result();
            });
    });
}

}  // namespace

// The "name(args)\n--\n\n" head of the docstring is the interpreter's text-signature form, from
// which inspect reads the parameter names.
PyMethodDef explains_def{"explains", as_method<explains>(), kFlags, "explains(buffer, offset, max_depth)\n--\n\n"};
PyMethodDef explain_def{"explain", as_method<explain>(), kFlags,
                        "explain(file_descriptor, py_file, offset, max_depth)\n--\n\n"};

}  // namespace velmor::module
