#include "io/file_writer.hpp"

#include "py/state.hpp"
#include "utils.hpp"

namespace velmor::io {

namespace {

PyObject* str_write() { return py::name(py::Name::Write); }

PyObject* str_flush() { return py::name(py::Name::Flush); }

// Byte length of the first `chars` code points of valid UTF-8.
std::size_t utf8_prefix_bytes(const std::uint8_t* p, std::size_t n, std::size_t chars) noexcept {
    std::size_t i = 0;
    while (chars > 0 && i < n) {
        ++i;
        while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

}  // namespace

Result<FileObjectWriter> FileObjectWriter::make(PyObject* file) {
    py::Ref write = py::Ref::steal(PyObject_GetAttr(file, str_write()));
    if (!write) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return fail(Error::type_error("Object does not have a .write() method."));
        }
        return fail(Error::fetch());
    }
    auto base = py::lazy(py::Lazy::TextIOBase);
    if (!base) return fail(std::move(base.error()));
    int text = PyObject_IsInstance(file, *base);
    if (text < 0) return fail(Error::fetch());
    return FileObjectWriter(py::Ref::borrow(file), text == 1);
}

FileObjectWriter::FileObjectWriter(FileObjectWriter&& o) noexcept
    : file_(std::move(o.file_)), text_(o.text_), broken_(o.broken_), len_(o.len_) {
    std::memcpy(buf_, o.buf_, len_);
    o.len_ = 0;
}

FileObjectWriter::~FileObjectWriter() {
    if (file_ && !broken_ && len_ > 0) {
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
        if (auto s = write_out(); !s) return s;
    }
    if (n >= kCapacity) return write_direct(p, n);
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return {};
}

Status FileObjectWriter::write_out() {
    while (len_ > 0) {
        auto taken = offer(buf_, len_);
        if (!taken) return fail(std::move(taken.error()));
        if (*taken == 0) return fail(Error::os_error("failed to write the buffered data"));
        std::memmove(buf_, buf_ + *taken, len_ - *taken);
        len_ -= *taken;
    }
    return {};
}

Status FileObjectWriter::write_direct(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        auto taken = offer(p, n);
        if (!taken) return fail(std::move(taken.error()));
        if (*taken == 0) return fail(Error::os_error("failed to write whole buffer"));
        p += *taken;
        n -= *taken;
    }
    return {};
}

Result<std::size_t> FileObjectWriter::offer(const std::uint8_t* p, std::size_t n) {
    py::Ref piece;
    std::size_t units = n;  // what write() counts: bytes, or characters in text mode
    if (text_) {
        if (auto bad = utils::check_utf8(p, n)) {
            broken_ = true;
            internal_failure("Tried to write non-utf8 data to a TextIO object.: " + utils::describe(*bad));
        }
        piece = py::Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p),
                                                    static_cast<Py_ssize_t>(n), "strict"));
        if (piece) units = static_cast<std::size_t>(PyUnicode_GET_LENGTH(piece.get()));
    } else {
        piece = py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                                         static_cast<Py_ssize_t>(n)));
    }
    if (!piece) return fail(Error::fetch());
    while (true) {
        py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(file_.get(), str_write(), piece.get()));
        if (!r) {
            // The release offers its buffer once: the signal that ended the
            // call has been handled already, so a write() that keeps raising
            // InterruptedError would be retried there forever.
            if (PyErr_ExceptionMatches(PyExc_InterruptedError) && !releasing_) {
                // Offer the piece again, unless a signal handler wants out.
                PyErr_Clear();
                if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
                continue;
            }
            return fail(Error::fetch());
        }
        if (r.get() == Py_None)
            return fail(Error::os_error("write() returned None, expected number of bytes written"));
        py::Ref index = py::Ref::steal(PyNumber_Index(r.get()));
        if (!index) return fail(Error::fetch());
        std::size_t k = PyLong_AsSize_t(index.get());
        if (k == static_cast<std::size_t>(-1) && PyErr_Occurred()) return fail(Error::fetch());
        if (k > units) {
            return fail(Error::os_error("write() reported " + std::to_string(k) + " written, but only " +
                                        std::to_string(units) + (text_ ? " characters" : " bytes") +
                                        " were offered"));
        }
        return text_ ? utf8_prefix_bytes(p, n, k) : k;
    }
}

Status FileObjectWriter::flush() {
    if (auto s = write_out(); !s) return s;
    py::Ref r = py::Ref::steal(PyObject_CallMethodNoArgs(file_.get(), str_flush()));
    if (!r) return fail(Error::fetch());
    return {};
}

}  // namespace velmor::io
