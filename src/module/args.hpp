// How every Python function takes its arguments: fast-call parsing with
// keywords, and the conversion of each argument into a native value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "mem/alloc.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace velmor::module {

// A function's parameters: display name ("pack()") and names in order; all
// are required and may come by position or by keyword.
struct Signature {
    const char* display;
    std::initializer_list<const char*> names;
};

inline constexpr std::size_t kMaxParams = 6;

// Fills `out` (one borrowed slot per parameter, in order) from a fast call.
Status parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out);

// Conversions; each failure carries the note "while processing '{}'".
Result<std::uint8_t> to_u8(PyObject* o, const char* name);
Result<std::int32_t> to_i32(PyObject* o, const char* name);
Result<std::int64_t> to_i64(PyObject* o, const char* name);
Result<std::uint64_t> to_u64(PyObject* o, const char* name);
Result<std::size_t> to_usize(PyObject* o, const char* name);
Result<double> to_f64(PyObject* o, const char* name);
// An owned copy of bytes, a bytearray, or any sequence of ints 0..255.
Result<ByteBuf> to_byte_buffer(PyObject* o, const char* name);
// The bytes object's own storage, borrowed for the call.
Result<std::string_view> to_bytes_view(PyObject* o, const char* name);

// "'{}' object is not an instance of '{}'" (or "'None' is not an instance of '{}'").
Error not_instance(PyObject* o, const char* expected);
// The qualified name of an object's type, as text.
std::string type_qualname(PyTypeObject* t);

// Results.
Result<py::Ref> bytes_result(const ByteBuf& b);
Result<py::Ref> none_result();
Result<py::Ref> pair_result(py::Ref first, std::uint64_t second);
Result<py::Ref> u64_pair_result(std::uint64_t first, std::uint64_t second);

}  // namespace velmor::module
