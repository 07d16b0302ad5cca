// The str objects of decoded texts: made from validated UTF-8 whose widest
// character is known, or copied from a str already made of the same text.
#pragma once

#include <cstdint>
#include <cstring>

#include "dec/parsed.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"
#include "text/utf8.hpp"

namespace velmor::dec {

// The str of a validated text (`flags`: its ParsedData text flags), made at
// its final width and filled in one pass, or the interpreter's failure.
inline Result<py::Ref> make_str(const char* text, std::size_t len, std::uint8_t flags) {
    if (len > 1 && (flags & ParsedData::kAscii)) {
        py::Ref s = VELMOR_TRY(py::checked(PyUnicode_New(static_cast<Py_ssize_t>(len), 127)));
        std::memcpy(PyUnicode_DATA(s.get()), text, len);
        return s;
    }
    std::uint8_t width = flags & ParsedData::kWidthMask;
    if (len <= 1 || width == 0) return py::checked(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), nullptr));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text);
    std::size_t chars = text::char_count(p, len);
    Py_UCS4 maxchar = width == ParsedData::kWidth1 ? 0xFF : width == ParsedData::kWidth2 ? 0xFFFF : 0x10FFFF;
    py::Ref s = VELMOR_TRY(py::checked(PyUnicode_New(static_cast<Py_ssize_t>(chars), maxchar)));
    void* data = PyUnicode_DATA(s.get());
    if (width == ParsedData::kWidth1) text::transcode(static_cast<Py_UCS1*>(data), p, len);
    else if (width == ParsedData::kWidth2) text::transcode(static_cast<Py_UCS2*>(data), p, len);
    else text::transcode(static_cast<Py_UCS4*>(data), p, len);
    return s;
}

// A str of its own equal to `first`, which make_str made of a text with
// these flags: the object make_str would make of that text again (an ASCII
// str's data is its UTF-8, and a shorter text may give a shared object), its
// characters copied rather than decoded.
inline Result<py::Ref> copy_str(PyObject* first, std::uint8_t flags) {
    const Py_ssize_t chars = PyUnicode_GET_LENGTH(first);
    if (flags & ParsedData::kAscii)
        return make_str(static_cast<const char*>(PyUnicode_DATA(first)), static_cast<std::size_t>(chars), flags);
    py::Ref s = VELMOR_TRY(py::checked(PyUnicode_New(chars, PyUnicode_MAX_CHAR_VALUE(first))));
    std::memcpy(PyUnicode_DATA(s.get()), PyUnicode_DATA(first), static_cast<std::size_t>(chars) * PyUnicode_KIND(first));
    return s;
}

}  // namespace velmor::dec
