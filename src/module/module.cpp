// The module definition and its exec step.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "py/ref.hpp"

namespace velmor::module {

namespace {

// The functions in the order the exec step adds them.
PyMethodDef* const kFunctions[] = {
    &checksum_def,
    &checksum_file_def,
    &decode_varint_def,
    &encode_varint_def,
    &encode_float_def,
    &pack_def,
    &packf_def,
    &unpack_def,
    &unpackf_def,
    &explains_def,
    &explain_def,
};

PyObject* all_name() {
    static PyObject* s = py::interned("__all__");
    return s;
}

int add_function(PyObject* m, PyMethodDef* def) {
    PyObject* modname = PyModule_GetNameObject(m);
    if (!modname) return -1;
    py::Ref name_obj = py::Ref::steal(modname);
    py::Ref fn = py::Ref::steal(PyCMethod_New(def, nullptr, modname, nullptr));
    if (!fn) return -1;
    py::Ref name = py::Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    py::Ref all = py::Ref::steal(PyObject_GetAttr(m, all_name()));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(m, all_name(), all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        not_instance(all.get(), "list").raise();
        return -1;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        internal_failure("could not append to __all__");
    }
    return PyObject_SetAttr(m, name.get(), fn.get());
}

int exec_module(PyObject* m) {
    PyObject* r = call_boundary([&]() -> Result<PyObject*> {
        if (!PyModule_Check(m)) return fail(not_instance(m, "module"));
        for (PyMethodDef* def : kFunctions)
            if (add_function(m, def) < 0) return fail(Error::fetch());
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "velmor",
    "",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velmor::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmor(void) {
    return PyModuleDef_Init(&velmor::module::definition);
}
