/*
 * Builds the type names and the TypeError values used in error texts, preferring a type's
 * __qualname__ to its tp_name.
 */
#include "py/type_name.hpp"

#include "py/ref.hpp"

namespace velmor::py {

std::string type_qualname(PyTypeObject* t) {
    Ref q = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__qualname__"));
    const char* u = q && PyUnicode_Check(q.get()) ? PyUnicode_AsUTF8(q.get()) : nullptr;
    if (!u) {
        PyErr_Clear();
        return t->tp_name;
    }
    // The text is copied into the std::string before q drops the object that owns the UTF-8
    // buffer.
    return u;
}

Error not_instance(PyObject* o, const char* expected) {
    if (o == Py_None) return Error::type_error(std::string("'None' is not an instance of '") + expected + "'");
    return Error::type_error("'" + type_qualname(Py_TYPE(o)) + "' object is not an instance of '" + expected + "'");
}

}  // namespace velmor::py
