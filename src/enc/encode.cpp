// Entry points and the exact-type dispatch of the encoder, with the
// datetime writer.
#include <cmath>

#include "format/tags.hpp"
#include "enc/encode.hpp"
#include "enc/containers.hpp"
#include "enc/scalars.hpp"
#include "py/datetime.hpp"
#include "py/stack.hpp"
#include "py/state.hpp"
#include "py/type_name.hpp"
#include "py/ref.hpp"
#include "text/utf8.hpp"

namespace velmor::enc {

// Returns the interpreter's cached UTF-8 form when the str has one. Otherwise the str holds lone
// surrogates: its bytes are taken with surrogatepass, and the loop below rebuilds a valid text
// from them.
Result<Text> lossy_utf8(PyObject* str) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(str, &n)) return Text(u, static_cast<std::size_t>(n));
    // The failure of the fast path is dropped here. If the surrogatepass encoding fails as well,
    // that failure is the one passed up.
    PyErr_Clear();
    // Unpaired surrogates: encode them as they are, then replace every
    // invalid sequence with U+FFFD, as a lossy UTF-8 reading does.
    py::Ref raw = VELMOR_TRY(py::checked(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass")));
    Text out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.get()));
    std::size_t len = static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get()));
    // Each pass appends the valid prefix up to the first bad sequence, then U+FFFD, then skips the
    // bad bytes by the length that bad.end() gives. The loop ends when the rest scans as valid or
    // nothing is left. An empty str gives an empty text.
    while (len > 0) {
        auto valid = text::scan_utf8(p, len);
        if (valid) {
            out.append(reinterpret_cast<const char*>(p), len);
            break;
        }
        const text::Utf8Error& bad = valid.error();
        out.append(reinterpret_cast<const char*>(p), bad.valid_up_to);
        // These three bytes are the UTF-8 form of U+FFFD.
        out.append("\xEF\xBF\xBD");
        std::size_t skip = bad.end(len);
        p += skip;
        len -= skip;
    }
    return out;
}

namespace {

// str() of an object, made lossy.
Result<Text> str_text(PyObject* o) {
    // str() can run Python code and fail. The caller gets that failure, not an exception in
    // flight.
    py::Ref s = VELMOR_TRY(py::checked(PyObject_Str(o)));
    return lossy_utf8(s.get());
}

// The text of a zone key whose str() failed with `e`, which goes to
// sys.unraisablehook: the datetime is still written.
Text unprintable_key(PyObject* key, Error e) {
    // The failure goes back into the interpreter so that PyErr_WriteUnraisable can report it
    // against the key. The key's text then falls back to one built from the name of the key's
    // type.
    e.raise();
    PyErr_WriteUnraisable(key);
    auto name = py::checked(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(key)), py::name(py::Name::DunderName)));
    if (name && PyUnicode_Check(name->get()))
        if (auto type_name = lossy_utf8(name->get())) return "<unprintable " + *type_name + " object>";
    return "<unprintable object>";
}

// The same RecursionError text as the container writers give.
[[gnu::cold, gnu::noinline]] Error nesting_exceeded() { return Error::recursion_error(nesting_text("encoding")); }

// The failure of a value whose type has no writer; failing itself when the
// type's name cannot be read.
std::unexpected<Error> unsupported_type(PyObject* value) {
    // The name is read as the type's __name__ attribute, not tp_name. A __name__ that is not a str
    // fails with a TypeError worded like the interpreter's own.
    py::Ref name = VELMOR_TRY(py::checked(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), py::name(py::Name::DunderName))));
    if (!PyUnicode_Check(name.get())) {
        return fail(Error::type_error("'" + std::string(Py_TYPE(name.get())->tp_name) +
                                      "' object is not an instance of 'str'"));
    }
    const Text text = VELMOR_TRY(lossy_utf8(name.get()));
    return fail(Error::native(PyExc_AttributeError, "Unsupported type-" + std::string(text)));
}

// The interpreter's hash of the str whose UTF-8 form is `utf8`, the key of
// the string cache; for a text built natively (a zone key made lossy).
Result<std::uint64_t> text_hash(std::string_view utf8) {
    // Empty texts and texts the cache does not admit hash to 0, the same rule encode_item keeps
    // for str values. Decoding first makes the hash equal to the one the interpreter gives a str
    // of the same text.
    if (utf8.empty() || !admits_string(utf8.size())) return 0;
    py::Ref s = VELMOR_TRY(py::checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr)));
    Py_hash_t h = PyObject_Hash(s.get());
    if (h == -1) return fail(Error::fetch());
    return static_cast<std::uint64_t>(h);
}

// Writes a datetime in one of three forms, each led by its tag and a float timestamp. A naive
// datetime gets only the timestamp. A tzinfo with a `key` adds the key's text. Any other tzinfo
// adds its utcoffset as whole seconds.
template <io::ByteWriter W>
Status encode_datetime(PyObject* dt, W& w, Options& opts) {
    PyObject* timestamp_attr = py::name(py::Name::Timestamp);
    PyObject* key_attr = py::name(py::Name::Key);
    PyObject* utcoffset_attr = py::name(py::Name::Utcoffset);
    // A level, as the decoder counts it: its items are read one call deeper.
    if (nesting_full()) return fail(nesting_exceeded());
    // Counts the datetime as one nesting level while it is written. The check above refuses it
    // when the count is already full.
    NestingLevel level;

    // A datetime.timezone has no `key` and a fixed offset: its timestamp is
    // found from the fields, with no Python arithmetic and no failed look-up.
    if (PyObject* fixed = py::datetime_tzinfo(dt); fixed && py::is_exact_timezone(fixed)) {
        // For a fixed timezone the dt argument of utcoffset is ignored, so None is passed. A
        // failure or a non-timedelta result drops to the general path.
        py::Ref off = py::Ref::steal(PyObject_CallMethodOneArg(fixed, utcoffset_attr, Py_None));
        if (off && py::is_timedelta(off.get())) {
            double ts;
            // When the offset cannot be applied to the fields natively, the timestamp comes from
            // the datetime's own timestamp() method.
            if (!py::aware_timestamp(dt, off.get(), ts)) {
                py::Ref t = VELMOR_TRY(py::checked(PyObject_CallMethodNoArgs(dt, timestamp_attr)));
                ts = PyFloat_AsDouble(t.get());
                if (ts == -1.0 && PyErr_Occurred()) return fail(Error::fetch());
            }
            VELMOR_TRY(put_tag(w, tag_byte(Variant::DateTimeOffset)));
            VELMOR_TRY(encode_float(ts, w, opts));
            return encode_int(py::timedelta_whole_seconds(off.get()), w, opts);
        }
        PyErr_Clear();  // the general path below meets the same failure again
    }

    // A timestamp of -1.0 is a valid time, so only a pending error marks a failure.
    py::Ref ts_obj = VELMOR_TRY(py::checked(PyObject_CallMethodNoArgs(dt, timestamp_attr)));
    double ts = PyFloat_AsDouble(ts_obj.get());
    if (ts == -1.0 && PyErr_Occurred()) return fail(Error::fetch());

    PyObject* tz = py::datetime_tzinfo(dt);
    // A naive datetime carries no zone: only its timestamp is written.
    if (!tz) {
        VELMOR_TRY(put_tag(w, tag_byte(Variant::DateTime)));
        return encode_float(ts, w, opts);
    }
    py::Ref hold_tz = py::Ref::new_ref(tz);
    // A missing `key` is not an error here. The failed look-up is cleared before utcoffset is
    // asked.
    py::Ref key = py::Ref::steal(PyObject_GetAttr(tz, key_attr));
    if (key) {
        Result<Text> text = str_text(key.get());
        // A key whose str() fails still writes the datetime, under a placeholder text.
        if (!text) text = unprintable_key(key.get(), std::move(text.error()));
        // The hash is taken before the tag, so a failure here leaves none of this datetime's bytes
        // in the stream.
        const std::uint64_t h = VELMOR_TRY(text_hash(*text));
        VELMOR_TRY(put_tag(w, tag_byte(Variant::DateTimeIana)));
        VELMOR_TRY(encode_float(ts, w, opts));
        return encode_string(*text, h, w, opts);
    }
    PyErr_Clear();
    Result<py::Ref> off = py::checked(PyObject_CallMethodOneArg(tz, utcoffset_attr, Py_None));
    // A tzinfo whose utcoffset raises becomes an internal error carrying the exception's type,
    // text and formatted traceback. Any failure while formatting only shortens the message and is
    // cleared below.
    if (!off) {
        const Error& e = off.error();
        std::string what = "utcoffset() of a datetime's tzinfo raised ";
        what += Py_TYPE(e.captured_value())->tp_name;
        what += ": " + e.display();
        if (auto format = py::lazy(py::Lazy::FormatException)) {
            py::Ref lines = py::Ref::steal(PyObject_CallOneArg(*format, e.captured_value()));
            py::Ref sep = py::Ref::steal(PyUnicode_FromString(""));
            py::Ref joined = lines && sep ? py::Ref::steal(PyUnicode_Join(sep.get(), lines.get())) : py::Ref();
            const char* u = joined ? PyUnicode_AsUTF8(joined.get()) : nullptr;
            if (u) what += std::string("\n") + u;
        }
        PyErr_Clear();
        throw_internal_error(what);
    }
    // A utcoffset that returns anything but a timedelta fails with a TypeError.
    if (!py::is_timedelta(off->get())) return fail(py::not_instance(off->get(), "timedelta"));
    std::int64_t seconds = py::timedelta_whole_seconds(off->get());
    VELMOR_TRY(put_tag(w, tag_byte(Variant::DateTimeOffset)));
    VELMOR_TRY(encode_float(ts, w, opts));
    return encode_int(seconds, w, opts);
}

}  // namespace

template <io::ByteWriter W>
Status encode(PyObject* value, W& w, std::uint32_t depth, Options& opts) {
    return encode_item(value, w, depth, opts);
}

template <io::ByteWriter W>
[[gnu::always_inline]] inline Status encode_item(PyObject* value, W& w, std::uint32_t depth, Options& opts) {
    // A max_depth of 0 means no limit. The root is written at depth 1 and each container's items
    // one deeper. With a max_depth of 2, for example, the items of [[x]] are refused.
    if (opts.max_depth != 0 && depth > opts.max_depth) return fail(Error::value_error("Depth exceeded maximum"));
    PyTypeObject* t = Py_TYPE(value);
    // Only exact types are matched, so a subclass of any of these types reaches unsupported_type.
    // Bool is tested before int.
    if (t == &PyBool_Type) return put_tag(w, tag_byte(value == Py_True ? Variant::True : Variant::False));
    if (t == &PyUnicode_Type) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(value, &n);
        if (!u) return fail(Error::fetch());
        // Long strings count toward the signal check in proportion to their UTF-8 bytes.
        opts.signals.charge(static_cast<std::size_t>(n));
        std::uint64_t h = 0;
        // The hash keys the string cache. Strings the cache does not take keep 0 and are not
        // hashed.
        if (n != 0 && admits_string(static_cast<std::size_t>(n))) h = static_cast<std::uint64_t>(PyObject_Hash(value));
        return encode_string(std::string_view(u, static_cast<std::size_t>(n)), h, w, opts, value);
    }
    if (t == &PyLong_Type) return encode_exact_int(value, w, opts);
    if (t == &PyFloat_Type) return encode_float(PyFloat_AS_DOUBLE(value), w, opts);
    // Containers recurse on the native stack: bound it whatever max_depth says.
    if (t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type) {
        // The container writers test the stack left, out of this inlined path.
        if (t_nesting >= kNestingLimit) [[unlikely]] return fail(nesting_exceeded());
        // Counts one nesting level for the container's whole write. The limit test above guards
        // the native stack even when max_depth is 0.
        NestingLevel level;
        if (t == &PyDict_Type) return encode_dict(value, depth + 1, w, opts);
        if (t == &PyList_Type) return encode_list(value, depth + 1, w, opts);
        if (t == &PyTuple_Type) return encode_tuple(value, depth + 1, w, opts);
        return encode_set(value, depth + 1, w, opts);
    }
    // None is tested by identity, after the common types.
    if (value == Py_None) return put_tag(w, tag_byte(Variant::None));
    if (t == &PyBytes_Type) {
        opts.signals.charge(static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
        return encode_bytes(std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))),
                            w);
    }
    // The datetime is held for the call because its methods run Python code that could drop the
    // last other reference to it.
    if (py::is_exact_datetime(value)) {
        py::Ref hold = py::Ref::new_ref(value);
        return encode_datetime(value, w, opts);
    }
    return unsupported_type(value);
}

// Instantiates every writer for both writer kinds, so their templates compile only in this file.
#define VELMOR_INSTANTIATE(W)                                                          \
    template Status encode<W>(PyObject*, W&, std::uint32_t, Options&);                 \
    template Status encode_varint<W>(std::uint64_t, W&);                               \
    template Status encode_int<W>(std::int64_t, W&, Options&);                         \
    template Status encode_float<W>(double, W&, Options&);                             \
    template Status encode_string<W>(std::string_view, std::uint64_t, W&, Options&, PyObject*); \
    template Status encode_bytes<W>(std::string_view, W&);                             \
    template Status encode_list<W>(PyObject*, std::uint32_t, W&, Options&);            \
    template Status encode_tuple<W>(PyObject*, std::uint32_t, W&, Options&);           \
    template Status encode_set<W>(PyObject*, std::uint32_t, W&, Options&);             \
    template Status encode_dict<W>(PyObject*, std::uint32_t, W&, Options&);
VELMOR_INSTANTIATE(io::MemoryWriter)
VELMOR_INSTANTIATE(io::FileObjectWriter)
#undef VELMOR_INSTANTIATE

namespace {

// Negative limits become 0. For max_depth, 0 means no limit, as encode_item reads it.
Options make_options(std::int32_t max_depth, std::int32_t string_length_limit, double float_limit) {
    return Options(static_cast<std::uint32_t>(max_depth < 0 ? 0 : max_depth),
                   static_cast<std::uint64_t>(string_length_limit < 0 ? 0 : string_length_limit),
                   float_limit < 0.0 ? 0.0 : float_limit);
}

}  // namespace

Result<ByteBuf> pack(PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                     std::int32_t string_length_limit, double float_limit) {
    // The protocol byte leads the stream. The result of this write is not checked.
    io::MemoryWriter w(4096);
    (void)w.write_all(&protocol_version, 1);
    Options opts = make_options(max_depth, string_length_limit, float_limit);
    // The root value is written at depth 1.
    VELMOR_TRY(encode(data, w, 1, opts));
    return w.take();
}

Status pack_to_file(PyObject* py_file, PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                    std::int32_t string_length_limit, double float_limit) {
    io::FileObjectWriter w = VELMOR_TRY(io::FileObjectWriter::make(py_file));
    VELMOR_TRY(w.write_all(&protocol_version, 1));
    Options opts = make_options(max_depth, string_length_limit, float_limit);
    // After a RecursionError the file writer is told to give up its state if it was re-entered.
    // Buffered bytes are flushed only when the whole value was written.
    if (auto s = encode(data, w, 1, opts); !s) {
        if (s.error().matches(PyExc_RecursionError)) w.abandon_if_reentered();
        return pass_up(s);
    }
    return w.flush();
}

}  // namespace velmor::enc
