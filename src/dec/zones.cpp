#include "dec/zones.hpp"

#include <string>

#include "dec/converter.hpp"
#include "py/state.hpp"

namespace velmor::dec {

Status PendingZones::make_stand_in() {
    // Any object that no value of the stream can be: a float of its own.
    stand_in_ = VELMOR_TRY(py::checked(PyFloat_FromDouble(0.0)));
    return {};
}

void PendingZones::keep_untracked(PyObject* container, bool was_tracked) {
    if (was_tracked) untracked_.push_back(py::Ref::new_ref(container));
}

namespace {

// Nothing but the fill-in can reach a value that waits for it, so this is
// a guard: a slot that lost its stand-in is not written blindly.
[[gnu::cold, gnu::noinline]] Error slot_changed(PyObject* holder, std::string where) {
    return Error::native(PyExc_RuntimeError, std::string(Py_TYPE(holder)->tp_name) +
                                                 " changed while the zones of its datetimes were looked up: " +
                                                 where + " no longer holds its datetime's place");
}
[[gnu::cold, gnu::noinline]] Error slot_changed(PyObject* holder, Py_ssize_t index) {
    return slot_changed(holder, "item " + std::to_string(index));
}

}  // namespace

// Puts the datetime `made` in the place of its stand-in.
Status PendingZones::put(const PendingZone& z, py::Ref made, py::Ref& root) {
    PyObject* holder = z.holder;
    if (!holder) {
        root = std::move(made);
        return {};
    }
    if (PyDict_CheckExact(holder)) {
        PyObject* now = PyDict_GetItemWithError(holder, z.dict_key);
        if (!now && PyErr_Occurred()) return fail(Error::fetch());
        if (now != stand_in_.get()) return fail(slot_changed(holder, "the value of one of its keys"));
        // Setting a pair brings a dict into the collector's sight when its
        // key is a container (a tuple): not before its last stand-in goes.
        const bool container_key = PyObject_IS_GC(z.dict_key);
        const bool seen = container_key && PyObject_GC_IsTracked(holder);
        if (PyDict_SetItem(holder, z.dict_key, made.get()) < 0) return fail(Error::fetch());
        if (container_key && !seen && PyObject_GC_IsTracked(holder)) {
            PyObject_GC_UnTrack(holder);
            keep_untracked(holder, true);
        }
        return {};
    }
    const bool list = PyList_CheckExact(holder);
    const Py_ssize_t i = z.index;
    if (i >= (list ? PyList_GET_SIZE(holder) : PyTuple_GET_SIZE(holder))) return fail(slot_changed(holder, i));
    PyObject* now = list ? PyList_GET_ITEM(holder, i) : PyTuple_GET_ITEM(holder, i);
    if (now != stand_in_.get()) return fail(slot_changed(holder, i));
    // The slot's reference to the stand-in goes with it.
    py::Ref was = py::Ref::steal(now);
    if (list) PyList_SET_ITEM(holder, i, made.release());
    else PyTuple_SET_ITEM(holder, i, made.release());
    return {};
}

Status PendingZones::fill_in(py::Ref& root) {
    // Looked up once a process, so once here as for every zone.
    PyObject* cls = VELMOR_TRY(py::lazy(py::Lazy::ZoneInfo));
    VELMOR_TRY(zones_.each([&](const PendingZone& z) -> Status {
        auto made = VELMOR_TRY(zoned_datetime(cls, z.key.get(), z.timestamp, true));
        return put(z, std::move(made), root);
    }));
    for (py::Ref& c : untracked_)
        if (!PyObject_GC_IsTracked(c.get())) PyObject_GC_Track(c.get());
    untracked_.clear();
    return {};
}

}  // namespace velmor::dec
