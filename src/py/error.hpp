// Errors are values: a fallible function returns Result<T> or Status, and the
// error carries the Python exception to raise at the call boundary. A broken
// invariant is different: internal_failure() throws, and the boundary turns
// it into InternalError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "py/python.hpp"

namespace velmor {

class Error {
public:
    enum class Kind : std::uint8_t {
        Native,         // exception type plus a message built natively
        Captured,       // a Python exception that was raised and fetched
        UnicodeDecode,  // UnicodeDecodeError("utf-8", bytes, start, end, reason)
        OsErrno,        // the OSError subclass of an errno, "{} (os error {})"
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
    // set, an internal failure is reported instead.
    static Error fetch(std::source_location loc = std::source_location::current());

    Kind kind() const noexcept { return d_->kind; }
    PyObject* type() const noexcept { return d_->type; }
    const std::string& message() const noexcept { return d_->message; }
    // The text a trace shows for this error: str() of the exception.
    std::string display() const;
    // Sets the error as the interpreter's current exception.
    void raise() const;
    // For a Captured error: the held exception value (borrowed).
    PyObject* captured_value() const noexcept { return d_->value; }
    // True when the error is a captured exception of the given type.
    bool matches(PyObject* exc_type) const;

private:
    struct Data {
        Kind kind = Kind::Native;
        PyObject* type = nullptr;  // Native: borrowed static type; Captured: owned
        PyObject* value = nullptr;  // Captured: owned
        PyObject* traceback = nullptr;  // Captured: owned
        std::string message;  // Native / OsErrno text; UnicodeDecode: the bytes
        std::size_t start = 0, end = 0;
        int err = 0;
        ~Data();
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

// A broken invariant. Thrown, never returned; the call boundary reports it on
// stderr and raises InternalError with its text.
struct InternalFailure {
    std::string text;
    std::source_location where;
};

[[noreturn]] void internal_failure(std::string text,
                                   std::source_location where = std::source_location::current());

// The InternalError type (derived from BaseException) of the module whose
// call is in progress; each module object has its own.
PyObject* internal_error_type();

// Sets InternalError after writing the short report to stderr.
void raise_internal(const InternalFailure& f);

// Runs an entry point's body: returns its new reference, or null with the
// error raised; internal failures and exhausted memory become exceptions.
template <class F>
PyObject* call_boundary(F&& body) noexcept {
    try {
        Result<PyObject*> r = body();
        if (!r) {
            r.error().raise();
            return nullptr;
        }
        return *r;
    } catch (const InternalFailure& f) {
        raise_internal(f);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// How deep any engine walk (encoder, decoder, conversion, explainer) may
// recurse on the native stack, whatever max_depth says; deeper input fails
// with RecursionError. Sized to stay well inside a default 8 MiB thread stack.
constexpr std::uint32_t kNestingLimit = 4000;

// Levels of native recursion open on this thread, summed over every walk in
// progress: Python code run in the middle of a walk (a write(), a zone key's
// __str__) may start another walk, of any engine, on the same stack.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uint32_t t_nesting = 0;

// Holds one level of t_nesting for as long as it lives.
struct NestingLevel {
    NestingLevel() noexcept { ++t_nesting; }
    ~NestingLevel() { --t_nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

}  // namespace velmor
