#include "py/datetime.hpp"

#include <datetime.h>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::py {

namespace {

PyDateTime_CAPI* g_api = nullptr;

const PyDateTime_CAPI& datetime_api() {
    if (!g_api) {
        auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (!api) {
            std::string why = "failed to import `datetime` C API";
            Error e = Error::fetch();
            why += ": " + e.display();
            internal_failure(why);
        }
        g_api = api;
    }
    return *g_api;
}

}  // namespace

void import_datetime_api() { (void)datetime_api(); }

bool is_exact_datetime(PyObject* o) { return Py_TYPE(o) == datetime_api().DateTimeType; }

PyObject* datetime_tzinfo(PyObject* dt) {
    auto* d = reinterpret_cast<PyDateTime_DateTime*>(dt);
    if (!d->hastzinfo || d->tzinfo == Py_None) return nullptr;
    return d->tzinfo;
}

PyTypeObject* timedelta_type() { return datetime_api().DeltaType; }

bool is_timedelta(PyObject* o) { return PyObject_TypeCheck(o, datetime_api().DeltaType); }

long long timedelta_whole_seconds(PyObject* delta) {
    auto* d = reinterpret_cast<PyDateTime_Delta*>(delta);
    return static_cast<long long>(d->days) * 86400LL + d->seconds;
}

bool is_tzinfo(PyObject* o) { return PyObject_TypeCheck(o, datetime_api().TZInfoType); }

PyObject* datetime_from_timestamp(double ts, PyObject* tz) {
    const PyDateTime_CAPI& api = datetime_api();
    Ref args = Ref::steal(Py_BuildValue("(dO)", ts, tz));
    if (!args) return nullptr;
    return api.DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api.DateTimeType), args.get(), nullptr);
}

PyObject* timezone_from_offset(int offset_seconds) {
    const PyDateTime_CAPI& api = datetime_api();
    Ref delta = Ref::steal(api.Delta_FromDelta(0, offset_seconds, 0, 1, api.DeltaType));
    if (!delta) return nullptr;
    return api.TimeZone_FromTimeZone(delta.get(), nullptr);
}

}  // namespace velmor::py
