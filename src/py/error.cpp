/*
 * Implements Error, whose factories each allocate a Data tagged with one Kind. raise() turns an
 * Error into the interpreter's current exception, and display() builds its text while leaving any
 * exception already pending in place. Failures that end the whole call go another way:
 * throw_internal_error throws an InternalErrorUnwind, and call_boundary hands it to
 * raise_internal_error. That function writes a report to stderr and sets the InternalError type of
 * the current module's state.
 */
#include "py/error.hpp"

#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "py/module_state.hpp"
#include "py/ref.hpp"

namespace velmor {

namespace {

// Keeps the interpreter's pending exception aside while it lives, and puts
// it back as it was.
class PendingAside {
public:
    // PyErr_Fetch takes the three references and clears the indicator. PyErr_Restore in the
    // destructor gives them back and drops any exception set in the meantime.
    PendingAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingAside() { PyErr_Restore(type_, value_, traceback_); }
    // A copy would restore the same references twice.
    PendingAside(const PendingAside&) = delete;
    PendingAside& operator=(const PendingAside&) = delete;

private:
    PyObject* type_;  // the three references PyErr_Restore takes back
    PyObject* value_;
    PyObject* traceback_;
};

}  // namespace

void Error::Deleter::operator()(Data* d) const { delete d; }

Error Error::native(PyObject* type, std::string message) {
    Error e;
    e.d_.reset(new Data);
    e.d_->kind = Kind::Native;
    e.d_->type = py::Ref::new_ref(type);
    e.d_->message = std::move(message);
    return e;
}

Error Error::from_errno(int err) {
    char buf[256];
    // The returned pointer is used, not buf, since it may point elsewhere. For err 2 the message
    // ends with " (os error 2)".
    const char* text = strerror_r(err, buf, sizeof buf);
    Error e;
    e.d_.reset(new Data);
    e.d_->kind = Kind::OsErrno;
    e.d_->type = py::Ref::new_ref(PyExc_OSError);
    e.d_->err = err;
    e.d_->message = std::string(text) + " (os error " + std::to_string(err) + ")";
    return e;
}

Error Error::unicode_decode(std::string_view bytes, std::size_t start, std::size_t end) {
    Error e;
    e.d_.reset(new Data);
    e.d_->kind = Kind::UnicodeDecode;
    e.d_->type = py::Ref::new_ref(PyExc_UnicodeDecodeError);
    // The message field holds the raw undecoded bytes here; raise() hands them to
    // PyUnicodeDecodeError_Create together with start and end.
    e.d_->message.assign(bytes);
    e.d_->start = start;
    e.d_->end = end;
    return e;
}

Error Error::fetch(std::source_location loc) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) throw_internal_error("an interpreter call failed without setting an exception", loc);
    // Normalizing turns the value into an exception instance. Attaching the traceback keeps it on
    // the value for str() and for a later re-raise.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Error e;
    e.d_.reset(new Data);
    e.d_->kind = Kind::Captured;
    e.d_->type = py::Ref::steal(t);
    e.d_->value = py::Ref::steal(v);
    e.d_->traceback = py::Ref::steal(tb);
    return e;
}

Error Error::fallback() {
    Error e;
    e.d_.reset(new Data);
    e.d_->kind = Kind::Fallback;
    return e;
}

bool Error::matches(PyObject* exc_type) const {
    // PyErr_GivenExceptionMatches is also true for subclasses and for a tuple of types that holds
    // a match.
    return PyErr_GivenExceptionMatches(d_->type.get(), exc_type);
}

void Error::raise() const {
    const Data& d = *d_;
    switch (d.kind) {
    case Kind::Native:
        PyErr_SetString(d.type.get(), d.message.c_str());
        return;
    case Kind::Captured:
        // PyErr_Restore takes a reference to each; the error keeps its own.
        PyErr_Restore(py::Ref(d.type).release(), py::Ref(d.value).release(), py::Ref(d.traceback).release());
        return;
    case Kind::UnicodeDecode: {
        py::Ref exc = py::Ref::steal(PyUnicodeDecodeError_Create("utf-8", d.message.data(),
                                                                 static_cast<Py_ssize_t>(d.message.size()),
                                                                 static_cast<Py_ssize_t>(d.start),
                                                                 static_cast<Py_ssize_t>(d.end), "invalid utf-8"));
        // When building the exception fails, that failure's own exception stays set, so the caller
        // still sees one.
        if (!exc) return;
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc.get());
        return;
    }
    case Kind::Fallback:
        throw_internal_error("a fast path's fallback was raised");
    case Kind::OsErrno: {
        // OSError(errno, text) picks the subclass of the errno's kind; the
        // raised exception carries the single formatted text.
        PyObject* type = PyExc_OSError;
        // Calling OSError(errno, "") yields the subclass for that errno, such as
        // FileNotFoundError. Only its type is kept, and a failed probe falls back to plain
        // OSError.
        py::Ref probe = py::Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", d.err, ""));
        if (probe) type = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
        else PyErr_Clear();
        PyErr_SetString(type, d.message.c_str());
        return;
    }
    }
}

std::string Error::display() const {
    const Data& d = *d_;
    // These kinds already hold their final text and need no interpreter call.
    if (d.kind == Kind::Native || d.kind == Kind::OsErrno) return d.message;
    if (d.kind == Kind::Fallback) throw_internal_error("a fast path's fallback was shown");
    PendingAside pending;  // whatever was pending stays untouched
    std::string out;
    py::Ref value;
    if (d.kind == Kind::Captured) {
        value = d.value;
    } else {
        // The exception this error would raise, made to read its str().
        raise();
        // For UnicodeDecode the exception is raised and then fetched to get an instance. If
        // raise() could not build it, fetch() gets that failure's exception instead.
        value = Error::fetch().d_->value;
    }
    // When str() or the UTF-8 conversion fails, its exception is cleared and the text stays empty.
    if (value) {
        py::Ref s = py::Ref::steal(PyObject_Str(value.get()));
        Py_ssize_t n = 0;
        const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (u) out.assign(u, static_cast<std::size_t>(n));
        else PyErr_Clear();
    }
    return out;
}

namespace py {

// loc is passed on to fetch(), so an internal-error report names the site of the failed
// interpreter call.
std::unexpected<Error> call_failed(std::source_location loc) { return fail(Error::fetch(loc)); }

}  // namespace py

[[noreturn]] void throw_internal_error(std::string text, std::source_location where) {
    // call_boundary catches this and turns it into InternalError.
    throw InternalErrorUnwind{std::move(text), where};
}

namespace {

// The InternalError type (derived from BaseException) of the module whose
// call is in progress; each module object has its own.
PyObject* internal_error_type() { return py::t_state ? py::t_state->internal_error : nullptr; }

}  // namespace

void raise_internal_error(const InternalErrorUnwind& f) {
    // An empty text is replaced so that the report and the exception always say something.
    const std::string& text = f.text.empty() ? std::string("velmor internal failure") : f.text;
    // The thread id goes through unsigned long to match %#lx.
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    std::fprintf(stderr, "velmor: internal error in thread %#lx at %s:%u: %s\n", tid,
                 f.where.file_name(), static_cast<unsigned>(f.where.line()), text.c_str());
    // Flushing puts the report on stderr before anything the interpreter prints for the exception.
    std::fflush(stderr);
    PyObject* type = internal_error_type();
    // Outside a call (never expected) the report still becomes an exception.
    PyErr_SetString(type ? type : PyExc_SystemError, text.c_str());
}

}  // namespace velmor
