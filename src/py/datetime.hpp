// The interpreter's datetime C API, imported once per process on first need.
#pragma once

#include "py/error.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace velmor::py {

// Imports the API if it is not yet: the interpreter's exception when that
// fails (a missing module, or a signal handler's exception raised meanwhile).
// The functions below that return a Result do this themselves; the others
// end the call with InternalError when the import fails.
Status import_datetime_api();
// Whether the API was imported already, so that using it runs no Python code.
bool datetime_api_imported() noexcept;

// Exact-type test for datetime.datetime (no subclasses). Imports the API.
bool is_exact_datetime(PyObject* o);
// The tzinfo of an aware datetime (borrowed), or null when naive.
PyObject* datetime_tzinfo(PyObject* dt);
// Whether o is a timedelta (or a subclass instance).
bool is_timedelta(PyObject* o);
// Days * 86400 + seconds of a timedelta; microseconds dropped.
long long timedelta_whole_seconds(PyObject* delta);
bool is_tzinfo(PyObject* o);

// datetime.datetime.fromtimestamp(ts): naive, in local time.
Result<Ref> naive_datetime_from_timestamp(double ts);
// datetime.datetime.fromtimestamp(ts, tz) for a datetime.timezone `tz` made
// by timezone_from_offset with `offset_seconds`.
Result<Ref> datetime_from_timestamp_at_offset(double ts, PyObject* tz, int offset_seconds);
// The same for any tzinfo `tz`, made as the interpreter makes it: the UTC
// time with tzinfo `tz`, handed to tz.fromutc().
Result<Ref> datetime_from_timestamp_in_zone(double ts, PyObject* tz);
// datetime.timezone(timedelta(seconds=offset)).
Result<Ref> timezone_from_offset(int offset_seconds);

// Whether o is exactly a datetime.timezone (a type that cannot be derived
// from, has no `key` and whose utcoffset() is its fixed offset).
bool is_exact_timezone(PyObject* o);
// dt.timestamp() of an aware datetime whose UTC offset is `offset` (a
// timedelta), computed as the interpreter does (whole microseconds since the
// epoch divided by 10^6), when those microseconds convert to a double
// exactly; false otherwise, leaving the call to the interpreter.
bool aware_timestamp(PyObject* dt, PyObject* offset, double& out);

}  // namespace velmor::py
