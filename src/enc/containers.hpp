// The container writers: tag and count first, then every item through
// encode() one level deeper, in stream order.
#pragma once

#include <algorithm>

#include "format/tags.hpp"
#include "enc/encode.hpp"
#include "enc/scalars.hpp"
#include "py/ref.hpp"
#include "py/stack.hpp"

namespace velmor::enc {

namespace detail {

// Every item of a container is one unit of the walk's work.
[[gnu::always_inline]] inline Status item_done(Options& opts) {
    if (opts.signals.due()) [[unlikely]]
        return opts.signals.poll();
    return {};
}

// The same for a run of items written at once.
inline Status items_done(Options& opts, std::size_t items) {
    if (opts.signals.due(items)) [[unlikely]]
        return opts.signals.poll();
    return {};
}

// Float items of a list written into one room of the writer at most.
inline constexpr std::size_t kFloatRun = 32;

template <io::ByteWriter W>
Status counted(W& w, Variant tag, std::size_t n) {
    return tag_varint(w, tag_byte(tag), n);
}

// Each writer first tests the native stack left for its items.
[[gnu::cold, gnu::noinline]] inline Error no_stack_left() { return Error::recursion_error(nesting_text("encoding")); }

// The tag, then the count as size() reads it after the tag is written: a
// tag that meets the buffer's edge hands the buffer to write(), whose code
// may change the container.
template <io::ByteWriter W, class Size>
Status counted_after_tag(W& w, Variant tag, Size size) {
    if (!w.takes(11)) {
        VELMOR_TRY(put_tag(w, tag_byte(tag)));
        return encode_varint(static_cast<std::uint64_t>(size()), w);
    }
    return tag_varint(w, tag_byte(tag), static_cast<std::uint64_t>(size()));
}

inline Error list_changed() { return Error::native(PyExc_RuntimeError, "list changed size during iteration"); }

}  // namespace detail

template <io::ByteWriter W>
Status encode_list(PyObject* list, std::uint32_t depth, W& w, Options& opts) {
    if (stack_exhausted()) [[unlikely]] return fail(detail::no_stack_left());
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return put_tag(w, tag_byte(Variant::EmptyList));
    if (n <= static_cast<Py_ssize_t>(kOptimizedListMax))
        VELMOR_TRY(put_tag(w, static_cast<std::uint8_t>(kOptimizedListBase + n)));
    else VELMOR_TRY(detail::counted(w, Variant::List, static_cast<std::size_t>(n)));
    py::Ref hold = py::Ref::new_ref(list);
    // Float items (arrays of measurements or prices are long runs of them)
    // are read before their writer runs and need no reference of their own.
    // A run of them shares one room in the writer, committed at its end:
    // their writer runs no Python code, so the list stays as it is meanwhile.
    // Items beyond the depth limit take the general path, which refuses them.
    const bool floats_direct = opts.max_depth == 0 || depth <= opts.max_depth;
    // Python code run during the walk (a write(), a timestamp()) may resize
    // the list; the stream must hold exactly the count already written.
    for (Py_ssize_t i = 0; i < n;) {
        if (PyList_GET_SIZE(list) != n) return fail(detail::list_changed());
        PyObject* borrowed = PyList_GET_ITEM(list, i);
        if (Py_IS_TYPE(borrowed, &PyFloat_Type) && floats_direct) {
            if (std::uint8_t* start = room(w, detail::kFloatRun * detail::kMaxFloatBytes)) {
                std::uint8_t* p = start;
                const Py_ssize_t end = std::min(n, i + static_cast<Py_ssize_t>(detail::kFloatRun));
                const Py_ssize_t first = i;
                do {
                    p = detail::put_float(PyFloat_AS_DOUBLE(borrowed), p, opts);
                    if (++i == end) break;
                    borrowed = PyList_GET_ITEM(list, i);
                } while (Py_IS_TYPE(borrowed, &PyFloat_Type));
                w.commit(static_cast<std::size_t>(p - start));
                VELMOR_TRY(detail::items_done(opts, static_cast<std::size_t>(i - first)));
                continue;
            }
            VELMOR_TRY(encode_float(PyFloat_AS_DOUBLE(borrowed), w, opts));
        } else {
            py::Ref item = py::Ref::new_ref(borrowed);
            VELMOR_TRY(encode_item(item.get(), w, depth, opts));
        }
        ++i;
        VELMOR_TRY(detail::item_done(opts));
    }
    if (PyList_GET_SIZE(list) != n) return fail(detail::list_changed());
    return {};
}

template <io::ByteWriter W>
Status encode_tuple(PyObject* tuple, std::uint32_t depth, W& w, Options& opts) {
    if (stack_exhausted()) [[unlikely]] return fail(detail::no_stack_left());
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n == 0) return put_tag(w, tag_byte(Variant::EmptyTuple));
    if (n >= static_cast<Py_ssize_t>(kOptimizedTupleMin) && n <= static_cast<Py_ssize_t>(kOptimizedTupleMax))
        VELMOR_TRY(put_tag(w, static_cast<std::uint8_t>(kOptimizedTupleBase + n)));
    else VELMOR_TRY(detail::counted(w, Variant::Tuple, static_cast<std::size_t>(n)));
    py::Ref hold = py::Ref::new_ref(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) {
        VELMOR_TRY(encode_item(PyTuple_GET_ITEM(tuple, i), w, depth, opts));
        VELMOR_TRY(detail::item_done(opts));
    }
    return {};
}

template <io::ByteWriter W>
Status encode_set(PyObject* set, std::uint32_t depth, W& w, Options& opts) {
    if (stack_exhausted()) [[unlikely]] return fail(detail::no_stack_left());
    if (PySet_GET_SIZE(set) == 0) return put_tag(w, tag_byte(Variant::EmptySet));
    Py_ssize_t n = 0;  // the count as written
    VELMOR_TRY(detail::counted_after_tag(w, Variant::Set, [&] { return n = PySet_GET_SIZE(set); }));
    py::Ref hold = py::Ref::new_ref(set);
    py::Ref it = VELMOR_TRY(py::checked(PyObject_GetIter(set)));
    Py_ssize_t walked = 0;
    while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) {
        ++walked;
        if (walked > n) break;
        VELMOR_TRY(encode_item(item.get(), w, depth, opts));
        VELMOR_TRY(detail::item_done(opts));
    }
    if (PyErr_Occurred()) {
        Error e = Error::fetch();
        throw_internal_error("set iteration should be infallible: " + e.display());
    }
    // Elements replaced while the size stayed put can make the walk meet
    // more or fewer elements than the count says.
    if (walked != n) return fail(Error::native(PyExc_RuntimeError, "set changed during iteration"));
    return {};
}

template <io::ByteWriter W>
Status encode_dict(PyObject* dict, std::uint32_t depth, W& w, Options& opts) {
    if (stack_exhausted()) [[unlikely]] return fail(detail::no_stack_left());
    if (PyDict_GET_SIZE(dict) == 0) return put_tag(w, tag_byte(Variant::EmptyDict));
    Py_ssize_t n = 0;  // the count as written
    VELMOR_TRY(detail::counted_after_tag(w, Variant::Dict, [&] { return n = PyDict_GET_SIZE(dict); }));
    py::Ref hold = py::Ref::new_ref(dict);
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, walked = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        py::Ref key = py::Ref::new_ref(k), value = py::Ref::new_ref(v);
        VELMOR_TRY(encode_item(key.get(), w, depth, opts));
        VELMOR_TRY(encode_item(value.get(), w, depth, opts));
        ++walked;
        VELMOR_TRY(detail::item_done(opts));
        if (PyDict_GET_SIZE(dict) != size) throw_internal_error("dictionary changed size during iteration");
        if (walked > size) throw_internal_error("dictionary keys changed during iteration");
    }
    // Keys replaced while the size stayed put can make the walk meet fewer
    // pairs than the count says.
    if (walked != n) return fail(Error::native(PyExc_RuntimeError, "dictionary changed during iteration"));
    return {};
}


}  // namespace velmor::enc
