// The function records of the module, one per Python function. Each family
// defines its records in its own file; the exec step adds them in order.
#pragma once

#include <cstddef>

#include "mem/alloc.hpp"
#include "py/python.hpp"
#include "py/state.hpp"

namespace velmor::module {

// METH_METHOD hands every call the class that owns the function, a hidden
// type made for each module object, through which the call finds its
// module's state. `__self__` is None because the exec step makes each
// function with a null self; METH_STATIC hands the entry points that null.
inline constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC | METH_METHOD;

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Runs an entry point with its module's state current on the thread, and
// the heap's look at what the call left.
template <Entry F>
PyObject* with_state(PyObject* self, PyTypeObject* owner, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames) {
    auto* state = static_cast<py::ModuleState*>(PyType_GetModuleState(owner));
    if (!state) return nullptr;
    mem::CallHeap heap;
    py::CurrentState current(state);
    return F(self, args, static_cast<Py_ssize_t>(nargs), kwnames);
}

// The PyMethodDef form of an entry point.
template <Entry F>
PyCFunction as_method() {
    PyCMethod m = with_state<F>;
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m));
}

extern PyMethodDef checksum_def;
extern PyMethodDef checksum_file_def;
extern PyMethodDef decode_varint_def;
extern PyMethodDef encode_varint_def;
extern PyMethodDef encode_float_def;
extern PyMethodDef pack_def;
extern PyMethodDef packf_def;
extern PyMethodDef unpack_def;
extern PyMethodDef unpackf_def;
extern PyMethodDef explains_def;
extern PyMethodDef explain_def;

}  // namespace velmor::module
