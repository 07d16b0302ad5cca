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

bool is_exact_timezone(PyObject* o) { return Py_TYPE(o) == Py_TYPE(datetime_api().TimeZone_UTC); }

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long days_from_civil(int y, int m, int d) noexcept {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool aware_timestamp(PyObject* dt, PyObject* offset, double& out) {
    const long long days = days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
    const long long secs = days * 86400LL + PyDateTime_DATE_GET_HOUR(dt) * 3600LL +
                           PyDateTime_DATE_GET_MINUTE(dt) * 60LL + PyDateTime_DATE_GET_SECOND(dt);
    auto* off = reinterpret_cast<PyDateTime_Delta*>(offset);
    const long long off_us = (static_cast<long long>(off->days) * 86400LL + off->seconds) * 1000000LL + off->microseconds;
    const long long us = secs * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(dt) - off_us;
    // The interpreter divides two ints; below 2^53 both convert exactly and
    // its quotient is the correctly rounded double division.
    constexpr long long kExact = 1LL << 53;
    if (us <= -kExact || us >= kExact) return false;
    out = static_cast<double>(us) / 1e6;
    return true;
}

}  // namespace velmor::py
