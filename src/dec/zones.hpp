// Datetimes in named zones on the building walk. Making a zone runs
// zoneinfo's Python code, which waits until the whole stream is read and
// checked: meanwhile one stand-in object holds the place of each such
// datetime, and every container that holds a stand-in, at any depth, stays
// out of the collector's sight, so that no Python code can reach a value
// before its datetimes are in it.
#pragma once

#include <cstddef>

#include "mem/alloc.hpp"
#include "mem/chunked.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

// One datetime to make, and where its stand-in sits: slot `index` of the
// list or tuple `holder`, the value of `dict_key` in the dict `holder`, or
// the root (no holder). Holder and dict key are borrowed: the value read
// holds them until the fill-in, since nothing the building walk makes is
// dropped once it holds a stand-in (a dict pair that would replace one ends
// the walk instead).
struct PendingZone {
    double timestamp = 0.0;
    py::Ref key;  // the zone key's str, made where the key was read
    PyObject* holder = nullptr;
    union {
        Py_ssize_t index = 0;
        PyObject* dict_key;
    };
};

class PendingZones {
public:
    bool empty() const noexcept { return zones_.size() == 0; }
    std::size_t count() const noexcept { return zones_.size(); }

    // Records the datetime at `timestamp` in the zone of the str `key`: the
    // stand-in to put where it goes (borrowed: held here until the fill-in),
    // or the interpreter's failure to make it. The datetime is unplaced
    // until placed() says where.
    Result<PyObject*> add(double timestamp, py::Ref key) {
        if (!stand_in_) [[unlikely]]
            VELMOR_TRY(make_stand_in());
        PendingZone& z = zones_.emplace_back();
        z.timestamp = timestamp;
        z.key = std::move(key);
        unplaced_ = &z;
        return stand_in_.get();
    }
    // Whether the last datetime added still waits to be placed.
    bool unplaced() const noexcept { return unplaced_ != nullptr; }
    // The last datetime's stand-in now sits in slot `index` of the list or
    // tuple `holder`, or under `key` in the dict `holder`.
    void placed(PyObject* holder, Py_ssize_t index, PyObject* key) noexcept {
        unplaced_->holder = holder;
        if (key) unplaced_->dict_key = key;
        else unplaced_->index = index;
        unplaced_ = nullptr;
    }

    // A finished container whose items hold a stand-in at some depth: it
    // stays out of the collector's sight until the fill-in; `was_tracked`
    // says whether it was in sight before, and so goes back.
    void keep_untracked(PyObject* container, bool was_tracked);

    // Makes every datetime, in stream order and with the collector running
    // (the first failure is the call's), and puts each in its place in
    // `root`, the value read; then lets the collector see the containers
    // again. Every stand-in has a place of its own: a dict whose pair
    // replaced another after a stand-in was read into it ends the building
    // walk.
    Status fill_in(py::Ref& root);

private:
    Status make_stand_in();
    Status put(const PendingZone& z, py::Ref made, py::Ref& root);

    Chunked<PendingZone> zones_;
    Vec<py::Ref> untracked_;
    py::Ref stand_in_;  // held by every slot that waits, made with the first
    PendingZone* unplaced_ = nullptr;
};

}  // namespace velmor::dec
