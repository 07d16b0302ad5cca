/*
 * Builds and frees a module's state, and looks up other modules' attributes when first needed.
 * init_state creates the InternalError type and interns kNames into the names slots in Name order.
 * lazy fills the current state's lazy slots on first request, and clear_state drops every
 * reference the state owns.
 */
#include "py/state.hpp"

#include <cstdlib>

namespace velmor::py {

namespace {

// Indexed by Name, so the order must follow the enum; the static_assert below checks only the
// count.
constexpr const char* kNames[] = {"__all__", "__name__", "__qualname__", "timestamp",          "key",
                                  "utcoffset", "write",  "flush",       "characters_written", "add_note",
                                  "fromutc"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Name::Count));

struct LazyAttr {
    const char* module;
    const char* attr;
};
// Indexed by Lazy under the same rule: each entry names a module to import and an attribute to
// read from it.
constexpr LazyAttr kLazy[] = {{"io", "TextIOBase"},
                              {"collections.abc", "Sequence"},
                              {"zoneinfo", "ZoneInfo"},
                              {"traceback", "format_exception"}};
static_assert(std::size(kLazy) == static_cast<std::size_t>(Lazy::Count));

}  // namespace

int init_state(ModuleState& s) {
    s = ModuleState{};
    s.tree_walk_watched = std::getenv(kTreeWalkVariable) != nullptr;
    // Its base is BaseException, so an except Exception clause in Python code does not catch it.
    s.internal_error = PyErr_NewExceptionWithDoc("velmor.InternalError", "An internal invariant of velmor failed.",
                                                 PyExc_BaseException, nullptr);
    if (!s.internal_error) return -1;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        s.names[i] = PyUnicode_InternFromString(kNames[i]);
        if (!s.names[i]) return -1;
    }
    return 0;
}

int traverse_state(ModuleState& s, visitproc visit, void* arg) {
    Py_VISIT(s.internal_error);
    for (PyObject* o : s.lazy) Py_VISIT(o);
    return 0;
}

void clear_state(ModuleState& s) {
    Py_CLEAR(s.internal_error);
    for (PyObject*& o : s.names) Py_CLEAR(o);
    for (PyObject*& o : s.lazy) Py_CLEAR(o);
}

Result<PyObject*> lazy(Lazy which) {
    PyObject*& slot = state().lazy[static_cast<int>(which)];
    if (slot) return slot;
    const LazyAttr& a = kLazy[static_cast<int>(which)];
    auto mod = VELMOR_TRY(checked(PyImport_ImportModule(a.module)));
    auto value = VELMOR_TRY(checked(PyObject_GetAttrString(mod.get(), a.attr)));
    // The import may have run Python code that filled the slot meanwhile.
    if (!slot) slot = value.release();
    // Borrowed: the state owns the reference. When the slot was already filled, value keeps its
    // reference and drops it on return.
    return slot;
}

}  // namespace velmor::py
