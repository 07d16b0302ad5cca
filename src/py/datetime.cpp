#include "py/datetime.hpp"

#include <datetime.h>

#include <cmath>
#include <ctime>

#include "py/error.hpp"
#include "py/ref.hpp"
#include "py/state.hpp"

namespace velmor::py {

namespace {

PyDateTime_CAPI* g_api = nullptr;

// The encoder's tests cannot fail: for them a failed import ends the call
// with InternalError.
const PyDateTime_CAPI& datetime_api() {
    if (!g_api) {
        if (auto s = import_datetime_api(); !s)
            throw_internal_error("failed to import `datetime` C API: " + s.error().display());
    }
    return *g_api;
}

}  // namespace

bool datetime_api_imported() noexcept { return g_api != nullptr; }

Status import_datetime_api() {
    if (g_api) return {};
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!api) return fail(Error::fetch());
    g_api = api;
    return {};
}

bool is_exact_datetime(PyObject* o) { return Py_TYPE(o) == datetime_api().DateTimeType; }

PyObject* datetime_tzinfo(PyObject* dt) {
    auto* d = reinterpret_cast<PyDateTime_DateTime*>(dt);
    if (!d->hastzinfo || d->tzinfo == Py_None) return nullptr;
    return d->tzinfo;
}

bool is_timedelta(PyObject* o) { return PyObject_TypeCheck(o, datetime_api().DeltaType); }

long long timedelta_whole_seconds(PyObject* delta) {
    auto* d = reinterpret_cast<PyDateTime_Delta*>(delta);
    return static_cast<long long>(d->days) * 86400LL + d->seconds;
}

bool is_tzinfo(PyObject* o) { return PyObject_TypeCheck(o, datetime_api().TZInfoType); }

namespace {

Result<Ref> interpreter_from_timestamp(double ts, PyObject* tz) {
    const PyDateTime_CAPI& api = datetime_api();
    auto args = VELMOR_TRY(checked(Py_BuildValue("(dO)", ts, tz)));
    return checked(api.DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api.DateTimeType), args.get(), nullptr));
}

// fromtimestamp computed here as the interpreter computes it, for the
// timestamps whose dates stay well inside years 1 to 9999 (two days' margin,
// more than any offset or fold probe moves them); the others, and NaN and the
// infinities, go to the interpreter, which also gives their errors.
constexpr long long kFirstSecond = -62135596800LL + 2 * 86400;  // 0001-01-03
constexpr long long kLastSecond = 253402300799LL - 2 * 86400;   // 9999-12-29

// Whole seconds and microseconds, rounded half to even as the interpreter
// rounds a float timestamp; false outside the range above.
bool split_timestamp(double ts, long long& sec, int& us) noexcept {
    if (!std::isfinite(ts)) return false;
    double intpart;
    volatile double floatpart = std::modf(ts, &intpart);
    floatpart = floatpart * 1e6;
    double x = floatpart;
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    floatpart = rounded;
    if (floatpart >= 1e6) {
        floatpart = floatpart - 1e6;
        intpart += 1.0;
    } else if (floatpart < 0) {
        floatpart = floatpart + 1e6;
        intpart -= 1.0;
    }
    if (!(intpart >= static_cast<double>(kFirstSecond) && intpart <= static_cast<double>(kLastSecond))) return false;
    sec = static_cast<long long>(intpart);
    us = static_cast<int>(floatpart);
    return true;
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(long long y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

Civil civil_from_seconds(long long t) noexcept {
    long long z = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long s = t - z * 86400;
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(s / 3600),
                 static_cast<int>(s / 60 % 60), static_cast<int>(s % 60)};
}

// The local wall clock of t as seconds on a uniform scale, as the
// interpreter's fold test reads it; false where localtime_r fails or the
// year leaves 1..9999 (the interpreter then raises).
bool local_seconds(long long t, long long& out, Civil* civil = nullptr) noexcept {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm;
    if (!localtime_r(&tt, &tm)) return false;
    int year = tm.tm_year + 1900;
    if (year < 1 || year > 9999) return false;
    out = (days_from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) * 24 +
           tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec;
    if (civil) *civil = Civil{year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec < 59 ? tm.tm_sec : 59};
    return true;
}

}  // namespace

Result<Ref> naive_datetime_from_timestamp(double ts) {
    VELMOR_TRY(import_datetime_api());
    long long sec;
    int us;
    if (!split_timestamp(ts, sec, us)) return interpreter_from_timestamp(ts, Py_None);
    // Local time, and the fold the interpreter finds by probing a day back.
    Civil c;
    long long result, probe;
    if (!local_seconds(sec, result, &c)) return interpreter_from_timestamp(ts, Py_None);
    // The interpreter's own wall clock counts the clamped second.
    result = (days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 24 + c.hour) *
                 3600 + c.minute * 60 + c.second;
    constexpr long long kMaxFold = 86400;
    if (!local_seconds(sec - kMaxFold, probe)) return interpreter_from_timestamp(ts, Py_None);
    int fold = 0;
    long long transition = result - probe - kMaxFold;
    if (transition < 0) {
        if (!local_seconds(sec + transition, probe)) return interpreter_from_timestamp(ts, Py_None);
        if (probe == result) fold = 1;
    }
    const PyDateTime_CAPI& api = datetime_api();
    return checked(api.DateTime_FromDateAndTimeAndFold(c.year, c.month, c.day, c.hour, c.minute, c.second, us,
                                                       Py_None, fold, api.DateTimeType));
}

namespace {

// The datetime whose wall clock reads `sec` seconds and `us` microseconds
// after the epoch, with tzinfo tz.
Result<Ref> datetime_at_wall_clock(long long sec, int us, PyObject* tz) {
    Civil c = civil_from_seconds(sec);
    const PyDateTime_CAPI& api = datetime_api();
    return checked(
        api.DateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second, us, tz, api.DateTimeType));
}

}  // namespace

Result<Ref> datetime_from_timestamp_at_offset(double ts, PyObject* tz, int offset_seconds) {
    VELMOR_TRY(import_datetime_api());
    long long sec;
    int us;
    if (!split_timestamp(ts, sec, us)) return interpreter_from_timestamp(ts, tz);
    // The UTC time plus the zone's offset, as timezone.fromutc adds it.
    return datetime_at_wall_clock(sec + offset_seconds, us, tz);
}

Result<Ref> datetime_from_timestamp_in_zone(double ts, PyObject* tz) {
    VELMOR_TRY(import_datetime_api());
    long long sec;
    int us;
    if (!split_timestamp(ts, sec, us)) return interpreter_from_timestamp(ts, tz);
    // The UTC time, then the zone's own fromutc, as fromtimestamp does.
    auto utc = VELMOR_TRY(datetime_at_wall_clock(sec, us, tz));
    return checked(PyObject_CallMethodOneArg(tz, name(Name::Fromutc), utc.get()));
}

Result<Ref> timezone_from_offset(int offset_seconds) {
    VELMOR_TRY(import_datetime_api());
    const PyDateTime_CAPI& api = datetime_api();
    auto delta = VELMOR_TRY(checked(api.Delta_FromDelta(0, offset_seconds, 0, 1, api.DeltaType)));
    return checked(api.TimeZone_FromTimeZone(delta.get(), nullptr));
}

bool is_exact_timezone(PyObject* o) { return Py_TYPE(o) == Py_TYPE(datetime_api().TimeZone_UTC); }

bool aware_timestamp(PyObject* dt, PyObject* offset, double& out) {
    const long long days = days_from_civil(PyDateTime_GET_YEAR(dt), static_cast<unsigned>(PyDateTime_GET_MONTH(dt)),
                                           static_cast<unsigned>(PyDateTime_GET_DAY(dt)));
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
