#include "dec/zones.hpp"

#include <string>

#include "dec/converter.hpp"
#include "py/signals.hpp"
#include "py/state.hpp"

namespace velmor::dec {

Status PendingZones::make_stand_in() {
    // Any object that no value of the stream can be: a float of its own.
    stand_in_ = VELMOR_TRY(py::checked(PyFloat_FromDouble(0.0)));
    return {};
}

namespace {

// No Python code can reach a container that waits for the fill-in, so this
// is a guard: a slot that lost its stand-in is not written blindly.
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
    PyObject* holder = z.holder.get();
    if (!holder) {
        root = std::move(made);
        return {};
    }
    if (PyDict_CheckExact(holder)) {
        PyObject* now = PyDict_GetItemWithError(holder, z.dict_key.get());
        if (!now && PyErr_Occurred()) return fail(Error::fetch());
        if (now != stand_in_.get()) return fail(slot_changed(holder, "the value of one of its keys"));
        if (PyDict_SetItem(holder, z.dict_key.get(), made.get()) < 0) return fail(Error::fetch());
        // A datetime is no container and a key that is waits out of sight
        // itself, so this tracks no dict; were it to, the dict stays out
        // until the value is whole, and is then tracked by what it holds.
        if (PyObject_GC_IsTracked(holder)) [[unlikely]]
            PyObject_GC_UnTrack(holder);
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
    py::SignalCheck signals;
    return zones_.each([&](const PendingZone& z) -> Status {
        if (signals.due(kZoneWork)) [[unlikely]]
            VELMOR_TRY(signals.poll());
        auto made = VELMOR_TRY(zoned_datetime(cls, z.key.get(), z.timestamp, true));
        return put(z, std::move(made), root);
    });
}

}  // namespace velmor::dec
