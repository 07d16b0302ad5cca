/*
 * Turns the arguments of a fast call into one slot per parameter, then converts each slot into a
 * native value, with error texts shaped like the interpreter's own. parse_args fills the slots and
 * reports too many, unknown, duplicate or missing arguments. to_int, to_f64, to_byte_buffer and
 * the byte input and view conversions each take one filled slot. noted adds the parameter's name
 * to a failed conversion. The result helpers at the end build the bytes, None and two-item tuples
 * the module's functions return.
 */
#include "module/args.hpp"
#include "py/state.hpp"

#include <limits>
#include <optional>
#include <string>

namespace velmor::module {

namespace {

// 'a', 'a' and 'b', 'a', 'b', and 'c': the names whose slot is still empty.
std::string missing_list(std::span<const char* const> names, std::span<PyObject* const> slots, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (slots[k]) continue;
        // n is the count of empty slots, computed by the caller; with three missing, i runs 0, 1,
        // 2 and gives 'a', then ', ' and 'b', then ', and ' and 'c', while with exactly two the
        // only separator is ' and '.
        if (i > 0) out += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
        out += '\'';
        out += names[k];
        out += '\'';
        ++i;
    }
    return out;
}

// A keyword that is not a str never matches and so ends as an unexpected keyword; one whose UTF-8
// form cannot be made (a lone surrogate) is treated the same once its error is cleared.
bool name_equals(PyObject* kw, const char* name) {
    if (!PyUnicode_Check(kw)) return false;
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(kw, &n);
    if (!u) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(u, static_cast<std::size_t>(n)) == name;
}

// Text for the unexpected-keyword message: str() of the keyword, or '?' when that or its UTF-8
// form fails, so building the message leaves no second error pending.
std::string kw_text(PyObject* kw) {
    py::Ref s = py::Ref::steal(PyObject_Str(kw));
    const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!u) {
        PyErr_Clear();
        return "?";
    }
    return u;
}

Error out_of_range() { return Error::overflow_error("out of range integral type conversion attempted"); }

// -1 is also a valid result, so only a set error indicator marks failure; an int beyond a C long
// fails here with the interpreter's own OverflowError.
Result<long> as_long(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return fail(Error::fetch());
    return v;
}

Result<unsigned long long> as_u64(PyObject* o) {
    py::Ref index;
    // PyLong_AsUnsignedLongLong takes only int objects, unlike PyLong_AsLong, so anything else
    // goes through __index__ first; index keeps that int alive while o points at it.
    if (!PyLong_Check(o)) {
        index = VELMOR_TRY(py::checked(PyNumber_Index(o)));
        o = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // All bits set is both 2^64 - 1 and the error value; a negative int fails here with the
    // interpreter's OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(Error::fetch());
    return v;
}

// collections.abc.Sequence, kept once imported, only to name it in errors.
std::string sequence_name() {
    auto seq = py::lazy(py::Lazy::Sequence);
    if (!seq) return "Sequence";
    return py::type_qualname(reinterpret_cast<PyTypeObject*>(*seq));
}

// The bytes of a one-dimensional memoryview of unsigned bytes, read through
// its buffer: iterating it would give the same ints one by one, with no
// Python code in between. Nothing for any other view (another format, more
// dimensions, released), which takes the sequence path and its errors.
std::optional<ByteBuf> memoryview_bytes(PyObject* o) {
    Py_buffer view;
    // PyBUF_FULL_RO asks for format, shape and strides, so the checks below can read them; an
    // object that cannot export such a buffer takes the sequence path.
    if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<ByteBuf> out;
    if (view.ndim == 1 && view.itemsize == 1 && view.format && std::string_view(view.format) == "B" &&
        !view.suboffsets) {
        auto n = static_cast<std::size_t>(view.shape[0]);
        ByteBuf b(n);
        const char* p = static_cast<const char*>(view.buf);
        // Contiguous bytes are copied in one append; otherwise byte i is read at i * stride from
        // view.buf, which also holds for a negative stride because buf points at the first logical
        // item.
        if (view.strides[0] == 1) {
            b.append(p, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) b.push(static_cast<std::uint8_t>(p[static_cast<Py_ssize_t>(i) * view.strides[0]]));
        }
        out = std::move(b);
    }
    // Released only after the copy, so the exporter's memory stays pinned while it is read.
    PyBuffer_Release(&view);
    return out;
}

}  // namespace

Error noted(Error e, const char* name) {
    // Raising and fetching back gives an exception object on which add_note can be called; where
    // that call fails, its error is cleared and the original error is returned as it was.
    e.raise();
    Error captured = Error::fetch();
    PyObject* value = captured.captured_value();
    if (value) {
        py::Ref note = py::Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
        py::Ref r;
        if (note) r = py::Ref::steal(PyObject_CallMethodOneArg(value, py::name(py::Name::AddNote), note.get()));
        if (!r) PyErr_Clear();
    }
    return captured;
}

Status parse_args(const char* display, std::span<const char* const> names, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
    const std::size_t n = names.size();
    std::size_t p = static_cast<std::size_t>(nargs);
    // Example: unpack(b'x', 0, 5, 1) has p = 4 > n = 3 and fails before any keyword is looked at.
    if (p > n) {
        return fail(Error::type_error(std::string(display) + " takes " + std::to_string(n) +
                                      " positional arguments but " + std::to_string(p) +
                                      (p == 1 ? " was" : " were") + " given"));
    }
    // Positional arguments fill the first p slots and the rest start null; a null slot is how a
    // duplicate or missing argument is found below.
    for (std::size_t i = 0; i < n; ++i) out[i] = i < p ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
            std::size_t slot = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (name_equals(kw, names[i])) {
                    slot = i;
                    break;
                }
            }
            if (slot == n) {
                return fail(Error::type_error(std::string(display) + " got an unexpected keyword argument '" +
                                              kw_text(kw) + "'"));
            }
            // A slot already set came by position or by an earlier keyword: unpack(b'x', 0,
            // offset=1) fails here for 'offset'.
            if (out[slot]) {
                return fail(Error::type_error(std::string(display) + " got multiple values for argument '" +
                                              names[slot] + "'"));
            }
            // In the fast-call convention the keyword values follow the positional ones in args,
            // in kwnames order.
            out[slot] = args[nargs + k];
        }
    }
    // Every parameter is required: unpack(b'x') leaves m = 2 and names 'offset' and 'max_depth'.
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += !out[i];
    if (m > 0) {
        return fail(Error::type_error(std::string(display) + " missing " + std::to_string(m) +
                                      " required positional " + (m == 1 ? "argument" : "arguments") + ": " +
                                      missing_list(names, out, m)));
    }
    return {};
}

// 64-bit unsigned types take the interpreter's unsigned conversion (and its
// errors for negative and oversized ints); the others a C long, then their
// own range.
template <std::integral T>
Result<T> to_int(PyObject* o) {
    // With a 64-bit C long, int64_t takes as_long with no range check of its own (the
    // interpreter's OverflowError covers it), and every narrower type fits in a long before its
    // check.
    static_assert(sizeof(long) == sizeof(std::int64_t) && sizeof(T) <= sizeof(long));
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long long)) {
        auto v = VELMOR_TRY(as_u64(o));
        return static_cast<T>(v);
    } else {
        auto v = VELMOR_TRY(as_long(o));
        // uint8_t refuses 256 and -1 with the out-of-range error, int32_t refuses 2^31; unsigned
        // types narrower than 64 bits come here too, so a negative int is refused by this check,
        // not by the interpreter.
        if constexpr (sizeof(T) < sizeof(long) || std::is_unsigned_v<T>) {
            if (v < static_cast<long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long>(std::numeric_limits<T>::max()))
                return fail(out_of_range());
        }
        return static_cast<T>(v);
    }
}

// Only these four instantiations exist for callers of the header's declaration; another integer
// type needs its own line here.
template Result<std::uint8_t> to_int<std::uint8_t>(PyObject*);
template Result<std::int32_t> to_int<std::int32_t>(PyObject*);
template Result<std::int64_t> to_int<std::int64_t>(PyObject*);
template Result<std::uint64_t> to_int<std::uint64_t>(PyObject*);

Result<double> to_f64(PyObject* o) {
    // Exact floats are read directly; anything else goes through __float__ or __index__, where
    // -1.0 is ambiguous until the error indicator is checked.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return fail(Error::fetch());
    return v;
}

Result<ByteBuf> to_byte_buffer(PyObject* o) {
    if (PyBytes_Check(o)) {
        ByteBuf b(static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        b.append(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        return b;
    }
    if (PyByteArray_Check(o)) {
        ByteBuf b(static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
        b.append(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
        return b;
    }
    // A str is itself a sequence, so it is refused by name here before it could reach the item
    // loop.
    if (PyUnicode_Check(o)) return fail(Error::type_error("a str cannot be extracted to a byte vector; pass bytes"));
    if (!PySequence_Check(o)) {
        return fail(Error::type_error("'" + py::type_qualname(Py_TYPE(o)) + "' object is not an instance of '" +
                                      sequence_name() + "'"));
    }
    // Only an exact memoryview is read through its buffer; one that memoryview_bytes declines goes
    // on to the sequence path below.
    if (Py_IS_TYPE(o, &PyMemoryView_Type)) {
        if (auto b = memoryview_bytes(o)) return std::move(*b);
    }
    // A failing len() is no error here: the hint drops to 0 and iteration alone decides the
    // contents.
    Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    // The reported length only sizes the first reservation, within reason:
    // a sequence that claims to be huge must not claim memory up front.
    constexpr Py_ssize_t kMaxReserve = 1 << 16;
    ByteBuf b(static_cast<std::size_t>(hint < kMaxReserve ? hint : kMaxReserve));
    py::Ref it = VELMOR_TRY(py::checked(PyObject_GetIter(o)));
    // PyIter_Next returns null both at the end and on error, which the check after the loop tells
    // apart; each item must be an int in 0..255, so 300 gives the out-of-range error.
    while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) {
        auto v = VELMOR_TRY(to_int<std::uint8_t>(item.get()));
        b.push(v);
    }
    if (PyErr_Occurred()) return fail(Error::fetch());
    return b;
}

Result<ByteInput> to_byte_input(PyObject* o) {
    if (PyBytes_CheckExact(o)) return ByteInput(py::Ref::new_ref(o));
    auto copy = VELMOR_TRY(to_byte_buffer(o));
    return ByteInput(std::move(copy));
}

Result<std::string_view> to_bytes_view(PyObject* o) {
    // Accepts bytes and its subclasses and nothing else, with no copy made.
    if (!PyBytes_Check(o)) return fail(py::not_instance(o, "bytes"));
    return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

Result<py::Ref> bytes_result(const ByteBuf& b) {
    return py::checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

Result<py::Ref> none_result() { return py::Ref::new_ref(Py_None); }

Result<py::Ref> pair_result(py::Ref first, std::uint64_t second) {
    // The int is made before the tuple and each Ref owns its object until handed over;
    // PyTuple_SET_ITEM steals a reference, so release() passes ownership into the tuple.
    auto n = VELMOR_TRY(py::checked(PyLong_FromUnsignedLongLong(second)));
    auto t = VELMOR_TRY(py::checked(PyTuple_New(2)));
    PyTuple_SET_ITEM(t.get(), 0, first.release());
    PyTuple_SET_ITEM(t.get(), 1, n.release());
    return t;
}

Result<py::Ref> u64_pair_result(std::uint64_t first, std::uint64_t second) {
    auto a = VELMOR_TRY(py::checked(PyLong_FromUnsignedLongLong(first)));
    return pair_result(std::move(a), second);
}

}  // namespace velmor::module
