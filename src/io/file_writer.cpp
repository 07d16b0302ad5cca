#include "io/file_writer.hpp"

#include <algorithm>

#include "py/state.hpp"
#include "text/utf8.hpp"

namespace velmor::io {

namespace {

PyObject* str_write() { return py::name(py::Name::Write); }

PyObject* str_flush() { return py::name(py::Name::Flush); }

struct WriteOpen {
    WriteOpen() noexcept { ++t_writes_open; }
    ~WriteOpen() { --t_writes_open; }
    WriteOpen(const WriteOpen&) = delete;
    WriteOpen& operator=(const WriteOpen&) = delete;
};

}  // namespace

Result<FileObjectWriter> FileObjectWriter::make(PyObject* file) {
    auto write = py::checked(PyObject_GetAttr(file, str_write()));
    if (!write) {
        if (write.error().matches(PyExc_AttributeError))
            return fail(Error::type_error("Object does not have a .write() method."));
        return pass_up(write);
    }
    PyObject* base = VELMOR_TRY(py::lazy(py::Lazy::TextIOBase));
    int text = PyObject_IsInstance(file, base);
    if (text < 0) return fail(Error::fetch());
    return FileObjectWriter(py::Ref::new_ref(file), text == 1);
}

FileObjectWriter::FileObjectWriter(FileObjectWriter&& o) noexcept
    : file_(std::move(o.file_)),
      text_(o.text_),
      broken_(o.broken_),
      interrupted_(o.interrupted_),
      abandoned_(o.abandoned_),
      no_room_(std::move(o.no_room_)),
      len_(o.len_),
      bytes_(std::move(o.bytes_)) {
    o.len_ = 0;
}

FileObjectWriter::~FileObjectWriter() {
    if (file_ && !broken_ && !abandoned_ && !no_room_ && len_ > 0) {
        releasing_ = true;
        try {
            (void)write_out();  // a failure here is dropped
        } catch (...) {
            // release never fails
        }
    }
}

Status FileObjectWriter::write_slow(const std::uint8_t* p, std::size_t n) {
    std::size_t free = kCapacity - len_;
    if (n > free) {
        VELMOR_TRY(write_out());
    }
    if (n >= kCapacity) return write_direct(p, n);
    std::memcpy(buf() + len_, p, n);
    len_ += n;
    return {};
}

Status FileObjectWriter::write_apart(const std::uint8_t* p, std::size_t n) {
    VELMOR_TRY(write_all(p, 1));
    return write_all(p + 1, n - 1);
}

Status FileObjectWriter::write_out() {
    while (len_ > 0) {
        std::size_t partial = 0;
        auto taken = offer(buf(), len_, partial);
        if (!taken || *taken == 0) {
            // What write() took before it raised is gone from the buffer, so
            // the release offers only the rest.
            std::memmove(buf(), buf() + partial, len_ - partial);
            len_ -= partial;
            if (!taken) return pass_up(taken);
            return fail(Error::os_error("failed to write the buffered data"));
        }
        std::memmove(buf(), buf() + *taken, len_ - *taken);
        len_ -= *taken;
    }
    return {};
}

Status FileObjectWriter::write_direct(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        std::size_t partial = 0;
        auto taken = VELMOR_TRY(offer(p, n, partial));
        if (taken == 0) return fail(Error::os_error("failed to write whole buffer"));
        p += taken;
        n -= taken;
    }
    return {};
}

Result<std::size_t> FileObjectWriter::offer(const std::uint8_t* p, std::size_t n, std::size_t& partial) {
    partial = 0;
    if (no_room_) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(no_room_.get())), no_room_.get());
        return fail(Error::fetch());
    }
    py::Ref piece;
    std::size_t units = n;  // what write() counts: bytes, or characters in text mode
    if (text_) {
        // The interpreter's decoding is the check; only when it fails does
        // the scan say whether the bytes were at fault (an InternalError
        // with the scan's words) or the interpreter was (its own error).
        auto decoded = py::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p),
                                                        static_cast<Py_ssize_t>(n), "strict"));
        if (!decoded) {
            if (auto valid = text::scan_utf8(p, n); !valid) {
                broken_ = true;
                throw_internal_error("Tried to write non-utf8 data to a TextIO object.: " +
                                     text::describe(valid.error()));
            }
            return pass_up(decoded);
        }
        piece = std::move(*decoded);
        units = static_cast<std::size_t>(PyUnicode_GET_LENGTH(piece.get()));
    } else {
        piece = VELMOR_TRY(py::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                                                 static_cast<Py_ssize_t>(n))));
    }
    while (true) {
        Result<py::Ref> r;
        {
            WriteOpen open;
            r = py::checked(PyObject_CallMethodOneArg(file_.get(), str_write(), piece.get()));
        }
        if (!r) {
            Error e = std::move(r.error());
            // Offer the piece again, unless a signal handler wants out. Once
            // a handler's exception has ended the call, its signal is spent:
            // the release makes its one offer and gives up on the next
            // InterruptedError instead of waiting for another signal.
            if (e.matches(PyExc_InterruptedError) && !(releasing_ && interrupted_)) {
                if (PyErr_CheckSignals() < 0) {
                    interrupted_ = true;
                    return fail(Error::fetch());
                }
                continue;
            }
            return fail(failed_write(std::move(e), p, n, partial));
        }
        if (r->get() == Py_None)
            return fail(Error::os_error("write() returned None, expected number of bytes written"));
        py::Ref index = VELMOR_TRY(py::checked(PyNumber_Index(r->get())));
        std::size_t k = PyLong_AsSize_t(index.get());
        if (k == static_cast<std::size_t>(-1) && PyErr_Occurred()) return fail(Error::fetch());
        if (k > units) {
            return fail(Error::os_error("write() reported " + std::to_string(k) + " written, but only " +
                                        std::to_string(units) + (text_ ? " characters" : " bytes") +
                                        " were offered"));
        }
        return text_ ? text::prefix_bytes(p, n, k) : k;
    }
}

// The exception write() raised, and what it says it took of the piece.
Error FileObjectWriter::failed_write(Error e, const std::uint8_t* p, std::size_t n, std::size_t& partial) {
    if (e.matches(PyExc_BlockingIOError) && e.captured_value()) {
        py::Ref w = py::Ref::steal(PyObject_GetAttr(e.captured_value(), py::name(py::Name::CharactersWritten)));
        Py_ssize_t k = w ? PyNumber_AsSsize_t(w.get(), nullptr) : 0;
        if (k == -1 && PyErr_Occurred()) k = 0;
        PyErr_Clear();  // no count: nothing was taken
        if (k > 0) {
            const std::size_t units = static_cast<std::size_t>(k);
            // A count beyond the piece means all of it.
            partial = text_ ? text::prefix_bytes(p, n, units) : std::min(units, n);
        }
    } else if (e.matches(PyExc_RecursionError) && e.captured_value() && t_writes_open > 0) {
        no_room_ = py::Ref::new_ref(e.captured_value());
    }
    if (!e.matches(PyExc_Exception)) interrupted_ = true;  // KeyboardInterrupt, SystemExit
    return e;
}

Status FileObjectWriter::flush() {
    VELMOR_TRY(write_out());
    VELMOR_TRY(py::checked(PyObject_CallMethodNoArgs(file_.get(), str_flush())));
    return {};
}

}  // namespace velmor::io
