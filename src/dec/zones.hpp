// Datetimes in named zones on the building walk. Making a zone runs
// zoneinfo's Python code, which waits until the whole stream is read and
// checked: meanwhile one stand-in object holds the place of each such
// datetime. Python code never sees a stand-in: every container stays out of
// the collector's sight until the call's value is whole (out_of_sight.hpp),
// and the fill-in makes the datetimes before that.
#pragma once

#include <cstddef>

#include "mem/alloc.hpp"
#include "mem/chunked.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::dec {

// One datetime to make, and where its stand-in sits: slot `index` of the
// list or tuple `holder`, the value of `dict_key` in the dict `holder`, or
// the root (no holder). Every object that the fill-in uses is held here.
struct PendingZone {
    double timestamp = 0.0;
    py::Ref key;  // the zone key's str, made where the key was read
    py::Ref holder;
    py::Ref dict_key;
    Py_ssize_t index = 0;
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
        unplaced_->holder = py::Ref::new_ref(holder);
        unplaced_->dict_key = py::Ref::new_ref(key);
        unplaced_->index = index;
        unplaced_ = nullptr;
    }

    // Makes every datetime, in stream order, with the collector running and
    // the signals looked at as in any long phase (the first failure is the
    // call's), and puts each in its place in `root`, the value read. Every
    // stand-in has a place of its own: a dict whose pair replaced another
    // after a stand-in was read into it ends the building walk.
    Status fill_in(py::Ref& root);

    // Making one datetime in its zone costs about as much as reading a few
    // dozen items, in units of the signal check's stretch.
    static constexpr std::size_t kZoneWork = 32;

private:
    Status make_stand_in();
    Status put(const PendingZone& z, py::Ref made, py::Ref& root);

    Chunked<PendingZone> zones_;
    py::Ref stand_in_;  // held by every slot that waits, made with the first
    PendingZone* unplaced_ = nullptr;
};

}  // namespace velmor::dec
