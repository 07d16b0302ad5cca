// Errors are values: a fallible function returns Result<T> or Status, and the
// error carries the Python exception to raise at the call boundary. A failure
// that ends the whole call with InternalError is different:
// throw_internal_error() throws, and the boundary turns it into InternalError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/stack.hpp"

namespace velmor {

class Error {
public:
    enum class Kind : std::uint8_t {
        Native,         // exception type plus a message built natively
        Captured,       // a Python exception that was raised and fetched
        UnicodeDecode,  // UnicodeDecodeError("utf-8", bytes, start, end, reason)
        OsErrno,        // the OSError subclass of an errno, "{} (os error {})"
        Fallback,       // no exception: a fast path leaves the call to the plain path
    };

    // Error of a static exception type (PyExc_ValueError, ...) and a message.
    static Error native(PyObject* type, std::string message);
    static Error value_error(std::string message) { return native(PyExc_ValueError, std::move(message)); }
    static Error type_error(std::string message) { return native(PyExc_TypeError, std::move(message)); }
    static Error overflow_error(std::string message) { return native(PyExc_OverflowError, std::move(message)); }
    static Error os_error(std::string message) { return native(PyExc_OSError, std::move(message)); }
    static Error recursion_error(std::string message) { return native(PyExc_RecursionError, std::move(message)); }
    // The OSError subclass that errno selects, with "{strerror} (os error {errno})".
    static Error from_errno(int err);
    static Error unicode_decode(std::string_view bytes, std::size_t start, std::size_t end);
    // Fetches (and clears) the interpreter's current exception. If none is
    // set, that broken invariant ends the call with InternalError instead.
    static Error fetch(std::source_location loc = std::source_location::current());
    // The failure by which a fast path gives up where the input may still
    // be sound; the plain path then gives the call's result. It never
    // reaches the call boundary (which would make it an InternalError).
    static Error fallback();

    Kind kind() const noexcept { return d_->kind; }
    PyObject* type() const noexcept { return d_->type.get(); }
    const std::string& message() const noexcept { return d_->message; }
    // The text a trace shows for this error: str() of the exception.
    std::string display() const;
    // Sets the error as the interpreter's current exception.
    void raise() const;
    // For a Captured error: the held exception value (borrowed).
    PyObject* captured_value() const noexcept { return d_->value.get(); }
    // True when the error's exception type is exc_type or derives from it.
    bool matches(PyObject* exc_type) const;

private:
    struct Data {
        Kind kind = Kind::Native;
        py::Ref type;
        py::Ref value;  // Captured only
        py::Ref traceback;  // Captured only
        std::string message;  // Native / OsErrno text; UnicodeDecode: the bytes
        std::size_t start = 0, end = 0;
        int err = 0;
    };
    struct Deleter {
        void operator()(Data* d) const;
    };
    std::unique_ptr<Data, Deleter> d_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error of a failed Result (or Status), passed up as the failure of the
// caller's own Result, whatever its value type. VELMOR_TRY is the way to pass
// a failure up; this is for code that looks at the failure before it does.
template <class T>
std::unexpected<Error> pass_up(std::expected<T, Error>& failed) {
    return std::unexpected<Error>(std::move(failed.error()));
}

// The one way a failed step ends the enclosing function: when `expr` (a
// Result or a Status) failed, its failure returns at once, passed up;
// otherwise the expression yields its value, moved out of a Result that
// `expr` gives as a temporary (a call, or std::move of one held):
//
//     VELMOR_TRY(put_tag(w, tag));                      // a Status
//     auto n = VELMOR_TRY(decode_varint(in, offset));   // a Result<Varint>
//     pos = VELMOR_TRY(std::move(end));                 // a Result held
//
// A held Result named as it is (an lvalue) yields a copy of its value. A GNU
// statement expression, so that the function's own return is the early
// exit; variadic, so that template arguments' commas need no parentheses.
#define VELMOR_TRY(...)                                   \
    __extension__({                                       \
        auto&& velmor_r_ = (__VA_ARGS__);                 \
        if (!velmor_r_)                                   \
            return ::velmor::pass_up(velmor_r_);          \
        *std::forward<decltype(velmor_r_)>(velmor_r_);    \
    })

namespace py {

// The failure of an interpreter call that returned null: the exception it
// set, fetched. Out of line and cold, so that a checked() inlined into a
// loop carries one call on its failure path and no more on its way through.
[[gnu::cold, gnu::noinline]] std::unexpected<Error> call_failed(std::source_location loc);

// The new reference an interpreter call returned, owned, or the exception
// the call set when it returned null: the one way to take the result of a
// call that returns a new reference or null with an exception set.
//
//     auto s = VELMOR_TRY(py::checked(PyObject_Str(o)));
//     return py::checked(PyLong_FromLongLong(v));
[[gnu::always_inline]] inline Result<Ref> checked(PyObject* new_ref,
                                                  std::source_location loc = std::source_location::current()) {
    if (!new_ref) [[unlikely]] return call_failed(loc);
    return Ref::steal(new_ref);
}

}  // namespace py

// A failure that ends the call with InternalError, thrown and never
// returned: the call boundary reports it on stderr and raises InternalError
// with its text. Broken invariants take this path, and so do the failures
// that the format answers with InternalError although ordinary use reaches
// them: a tzinfo whose utcoffset() raises, a dict or set changed while it is
// walked (by a write(), say), bytes that a text-mode file cannot take,
// descriptor -1, a datetime C API that cannot be imported.
struct InternalErrorUnwind {
    std::string text;
    std::source_location where;
};

[[noreturn]] void throw_internal_error(std::string text,
                                       std::source_location where = std::source_location::current());

// Sets InternalError after writing the short report to stderr.
void raise_internal_error(const InternalErrorUnwind& f);

// Runs an entry point's body: hands its result to the interpreter, or
// returns null with the error raised; an InternalErrorUnwind and exhausted
// memory become exceptions.
template <class F>
PyObject* call_boundary(F&& body) noexcept {
    // A call made from Python code that runs inside another walk (a
    // write(), a zone key) stacks on that walk's native stack.
    if (stack_exhausted(kEntryFrames)) [[unlikely]] {
        raise_stack_exhausted();
        return nullptr;
    }
    try {
        Result<py::Ref> r = body();
        if (!r) {
            r.error().raise();
            return nullptr;
        }
        return r->release();
    } catch (const InternalErrorUnwind& f) {
        raise_internal_error(f);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

}  // namespace velmor
