// The module definition and its exec step.
#include "module/args.hpp"
#include "module/functions.hpp"
#include "py/ref.hpp"
#include "py/state.hpp"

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

PyObject* all_name() { return py::name(py::Name::DunderAll); }

py::ModuleState& state_of(PyObject* m) { return *static_cast<py::ModuleState*>(PyModule_GetState(m)); }

// The hidden owner of the module's functions: each call reaches the module's
// state through it. It has no instances and is not an attribute.
PyType_Slot owner_slots[] = {{0, nullptr}};
PyType_Spec owner_spec = {"velmor.functions", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          owner_slots};

int add_function(PyObject* m, PyObject* owner, PyMethodDef* def) {
    py::Ref modname = py::Ref::steal(PyModule_GetNameObject(m));
    if (!modname) return -1;
    py::Ref fn =
        py::Ref::steal(PyCMethod_New(def, nullptr, modname.get(), reinterpret_cast<PyTypeObject*>(owner)));
    if (!fn) return -1;
    py::Ref name = py::Ref::steal(PyObject_GetAttr(fn.get(), py::name(py::Name::DunderName)));
    if (!name) return -1;
    py::Ref all = py::Ref::steal(PyObject_GetAttr(m, all_name()));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(m, all_name(), all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        py::not_instance(all.get(), "list").raise();
        return -1;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        throw_internal_error("could not append to __all__");
    }
    return PyObject_SetAttr(m, name.get(), fn.get());
}

int exec_module(PyObject* m) {
    py::ModuleState* state = nullptr;
    if (PyModule_Check(m)) {
        state = &state_of(m);
        if (py::init_state(*state) < 0) return -1;
    }
    py::CurrentState current(state);
    py::Ref done = py::Ref::steal(call_boundary([&]() -> Result<py::Ref> {
        if (!PyModule_Check(m)) return fail(py::not_instance(m, "module"));
        py::Ref owner = VELMOR_TRY(py::checked(PyType_FromModuleAndSpec(m, &owner_spec, nullptr)));
        for (PyMethodDef* def : kFunctions)
            if (add_function(m, owner.get(), def) < 0) return fail(Error::fetch());
        return none_result();
    }));
    return done ? 0 : -1;
}

int traverse_module(PyObject* m, visitproc visit, void* arg) {
    return py::traverse_state(state_of(m), visit, arg);
}

int clear_module(PyObject* m) {
    py::clear_state(state_of(m));
    return 0;
}

void free_module(void* m) { py::clear_state(state_of(static_cast<PyObject*>(m))); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // Each interpreter's objects stay in its own module state; a few native
    // tables are shared by the process, under the one interpreter lock.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "velmor",
    "",
    sizeof(py::ModuleState),
    nullptr,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

}  // namespace velmor::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmor(void) {
    return PyModuleDef_Init(&velmor::module::definition);
}
