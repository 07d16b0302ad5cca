// The collector's view of a reading call's containers. Python code that
// runs in the middle of a call (a signal handler at a look at the signals,
// the collector's callbacks and finalisers, a zone look-up, another thread
// while one of those lets go of the interpreter) finds containers through
// the collector. It must find nothing of the call's value before the value
// is whole: not a list with empty slots, not a container that holds the
// stand-in of a datetime still to make, not one that the building walk made
// and then gave up for the tree walk.
//
// So the call keeps every container it makes, from its making on; while no
// Python code can run, they are tracked as CPython tracks them, at no cost.
// Before the first point where Python code may run, hide() takes them all
// out of the collector's sight, and every container made after that is kept
// out as it is made. Once the value is whole, bring_into_sight() tracks each
// that CPython would track, so cycles through the value are collected as
// through any other.
//
// One guard does it for every container on both walks: a Filling, from the
// container's making to its last item.
#pragma once

#include "mem/chunked.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

class OutOfSight {
public:
    // `hidden`: Python code may run from the start (the tree walk of a
    // stream with zones, whose look-ups run zoneinfo's).
    explicit OutOfSight(bool hidden = false) noexcept : hidden_(hidden) {}
    OutOfSight(OutOfSight&&) noexcept = default;
    OutOfSight& operator=(OutOfSight&&) noexcept = default;

    bool hidden() const noexcept { return hidden_; }

    // Python code may run next: every container made so far leaves the
    // collector's sight, and every one made from now on stays out.
    void hide() noexcept {
        if (hidden_) return;
        hidden_ = true;
        made_.each([](py::Ref& c) {
            PyObject_GC_UnTrack(c.get());
            return true;
        });
    }

    // The call's value is whole: each container that the value still holds
    // comes into the collector's sight as CPython would have tracked it.
    // All are tracked before any reference is dropped, since dropping one
    // may run Python code (a zone's finaliser). A failed call drops its
    // record without this: what was hidden is never seen.
    void bring_into_sight() noexcept {
        if (hidden_) {
            made_.each([](py::Ref& c) {
                // Only this reference left: a value that a later dict pair
                // replaced, or a set's or dict's duplicate, dropped unseen.
                PyObject* o = c.get();
                if (Py_REFCNT(o) > 1 && tracked_by_cpython(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
                return true;
            });
        }
        made_ = Chunked<py::Ref>();
    }

private:
    friend class Filling;

    // Whether CPython tracks a dict that holds `o`: `o` is a container but
    // not an untracked tuple. The one untracked tuple of a call's value is
    // the interpreter's shared empty one; the others are tracked when made.
    static bool in_sight_in_a_dict(PyObject* o) noexcept {
        return PyType_IS_GC(Py_TYPE(o)) && !(PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 0);
    }
    // Whether CPython tracks the finished container `o`, as it stands: a
    // list or a set always, a tuple but the shared empty one, a dict once
    // one of its keys or values is such a container.
    static bool tracked_by_cpython(PyObject* o) noexcept {
        if (PyTuple_CheckExact(o)) return PyTuple_GET_SIZE(o) != 0;
        if (!PyDict_CheckExact(o)) return true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            if (in_sight_in_a_dict(key) || in_sight_in_a_dict(value)) return true;
        return false;
    }

    Chunked<py::Ref> made_;
    bool hidden_;
};

// A container from its making until its last item is in place. The call
// keeps it, out of the collector's sight once Python code may run.
class Filling {
public:
    [[gnu::always_inline]] Filling(OutOfSight& sight, PyObject* container) : sight_(sight), obj_(container) {
        sight.made_.emplace_back() = py::Ref::new_ref(container);
        if (sight.hidden_) [[unlikely]]
            PyObject_GC_UnTrack(container);
    }
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;

    // One pair of the dict being filled. PyDict_SetItem brings a dict into
    // the collector's sight once a key or value is a container; once the
    // call's containers are hidden, the dict stays out.
    [[gnu::always_inline]] Status set(PyObject* key, PyObject* value) {
        if (PyDict_SetItem(obj_, key, value) < 0) [[unlikely]] return fail(Error::fetch());
        if (sight_.hidden_) [[unlikely]]
            PyObject_GC_UnTrack(obj_);
        return {};
    }

private:
    OutOfSight& sight_;
    PyObject* obj_;
};

}  // namespace velmor::dec
