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

#include "py/python.hpp"
#include "py/ref.hpp"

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

namespace py {

// The new reference an interpreter call returned, owned, or the exception
// the call set when it returned null.
inline Result<Ref> checked(PyObject* new_ref, std::source_location loc = std::source_location::current()) {
    if (!new_ref) return fail(Error::fetch(loc));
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

// How deep any engine walk (encoder, decoder, conversion, explainer) may
// recurse, whatever max_depth says and however large the thread's stack:
// one level for every container, empty ones included, and for every
// datetime, whose items are read one native call deeper. Deeper input fails
// with RecursionError.
constexpr std::uint32_t kNestingLimit = 4000;

// Levels of native recursion open on this thread, summed over every walk in
// progress: Python code run in the middle of a walk (a write(), a zone key's
// __str__) may start another walk, of any engine, on the same stack.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uint32_t t_nesting = 0;

// The native stack bounds a walk before kNestingLimit does on small thread
// stacks, and bounds calls stacked through Python callbacks, which the
// level count does not see. t_stack_floor is the lowest frame address at
// which a walk may take one more level or a call may start: the low end of
// the thread's stack plus a margin for the deepest work done below a check
// (a write() or zone look-up running Python code, the entry frames of a
// call made from there). It starts at the top of the address space, so that
// the first check on a thread takes the slow path and looks the bounds up.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t t_stack_floor = UINTPTR_MAX;

// The slow side of stack_exhausted(): finds the thread's bounds on first
// use and tells whether `frame`, less `below`, is really below the floor of
// this stack.
[[gnu::cold, gnu::noinline]] bool stack_below_floor(std::uintptr_t frame, std::size_t below) noexcept;

// True when the calling frame is too close to the end of the thread's
// stack to go deeper, or to take `below` more bytes of frames before the
// next check: one comparison once the bounds are known.
[[gnu::always_inline]] inline bool stack_exhausted(std::size_t below = 0) noexcept {
    std::uintptr_t frame;
#if defined(__x86_64__)
    // The stack pointer as it is: asking for the frame address would make
    // every function inlining this keep a frame pointer.
    asm("mov %%rsp, %0" : "=r"(frame));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(frame));
#else
    frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return frame - below < t_stack_floor && stack_below_floor(frame, below);
}

// The deepest chain of frames an entry point opens below its own check
// before a walk's first check: argument parsing, the call's state, the
// entry functions (measured under 2 KiB; per-call tables live on the heap
// to keep it so). The check counts it, so that the floor's margin is left
// whole for the work below the walk's checks.
#if defined(VELMOR_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kEntryFrames = 16 * 1024;
#else
constexpr std::size_t kEntryFrames = 4 * 1024;
#endif

// True when a walk may not open another level here.
[[gnu::always_inline]] inline bool nesting_full() noexcept {
    return t_nesting >= kNestingLimit || stack_exhausted();
}

// The text of the RecursionError for a walk stopped at a nesting check,
// naming the bound it met (the level count when `levels_full`, else the
// stack); `doing` completes "while ...".
[[gnu::cold, gnu::noinline]] std::string nesting_text(std::string_view doing,
                                                      bool levels_full = t_nesting >= kNestingLimit);

// Holds one level of t_nesting for as long as it lives.
struct NestingLevel {
    NestingLevel() noexcept { ++t_nesting; }
    ~NestingLevel() { --t_nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

// Sets the RecursionError of a call refused for want of native stack.
[[gnu::cold]] void raise_stack_exhausted() noexcept;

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
