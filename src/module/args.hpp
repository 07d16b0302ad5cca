// How every Python function takes its arguments: fast-call parsing with
// keywords, and the conversion of each argument into a native value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "mem/alloc.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"
#include "py/type_name.hpp"

namespace velmor::module {


// Fills `out` (one borrowed slot per name, in order) from a fast call; the
// texts of its errors name the function as `display`.
Status parse_args(const char* display, std::span<const char* const> names, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// The error with the note "while processing '{}'" added, where exceptions
// take notes: every failed conversion of an argument carries it.
Error noted(Error e, const char* name);

// Conversions of one argument, without the note.
// An integer type: the interpreter's int (or __index__) conversion, then the
// type's range.
template <std::integral T>
Result<T> to_int(PyObject* o);
Result<double> to_f64(PyObject* o);
// An owned copy of bytes, a bytearray, or any sequence of ints 0..255.
Result<ByteBuf> to_byte_buffer(PyObject* o);

// The bytes a call reads, for the length of the call. An exact bytes object
// cannot change: its own storage is read in place, under a reference held
// for the call, since Python code run meanwhile (a signal handler, zoneinfo)
// may drop the caller's. Anything Python code could change meanwhile (a
// bytearray, a memoryview, a sequence of ints, a subclass) is copied.
class ByteInput {
public:
    explicit ByteInput(py::Ref bytes) noexcept : held_(std::move(bytes)) {}
    explicit ByteInput(ByteBuf copy) noexcept : copy_(std::move(copy)) {}

    std::span<const std::uint8_t> view() const noexcept {
        if (!held_) return {copy_.data(), copy_.size()};
        return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(held_.get())),
                static_cast<std::size_t>(PyBytes_GET_SIZE(held_.get()))};
    }

private:
    py::Ref held_;
    ByteBuf copy_;
};
Result<ByteInput> to_byte_input(PyObject* o);
// The bytes object's own storage, borrowed for the call.
Result<std::string_view> to_bytes_view(PyObject* o);

template <std::size_t N>
class Args;

// A function's parameters: display name ("pack()") and names in order, the
// count taken from the names; all are required and may come by position or
// by keyword.
template <std::size_t N>
struct Signature {
    consteval Signature(const char* display, const char* const (&names)[N]) : display(display), names{} {
        for (std::size_t i = 0; i < N; ++i) this->names[i] = names[i];
    }

    Result<Args<N>> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        std::array<PyObject*, N> slots;
        VELMOR_TRY(parse_args(display, names, args, nargs, kwnames, slots));
        return Args<N>(*this, slots);
    }

    // Runs `body` with the arguments of a call, each as its parameter's type
    // (see Args::as). They are converted in parameter order; the first
    // failure is the call's error, and body does not run.
    template <class... Ts, class Body>
    Result<py::Ref> with(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) const {
        static_assert(sizeof...(Ts) == N, "one type per parameter");
        auto a = VELMOR_TRY(parse(args, nargs, kwnames));
        return a.template with_each<0, Ts...>(body);
    }

    const char* display;
    std::array<const char*, N> names;
};

// The arguments of one call, one per parameter of its signature.
template <std::size_t N>
class Args {
public:
    Args(const Signature<N>& sig, const std::array<PyObject*, N>& slots) noexcept : sig_(sig), slots_(slots) {}

    // Parameter i's argument as a T: an integer type, double, ByteInput
    // (any bytes-like sequence), std::string_view (a bytes object,
    // borrowed) or py::Ref (the object itself, held for the call). A failure
    // carries the parameter's note.
    template <class T>
    Result<T> as(std::size_t i) const {
        Result<T> r = convert<T>(slots_[i]);
        if (!r) return fail(noted(std::move(r.error()), sig_.names[i]));
        return r;
    }

    // Converts argument I and those after it by as(), then runs body with
    // all of them; each value stays where it was made, in its own frame.
    template <std::size_t I, class... Ts, class Body, class... Done>
    Result<py::Ref> with_each(Body& body, Done&... done) const {
        if constexpr (I == sizeof...(Ts)) {
            return body(done...);
        } else {
            auto r = VELMOR_TRY(as<std::tuple_element_t<I, std::tuple<Ts...>>>(I));
            return with_each<I + 1, Ts...>(body, done..., r);
        }
    }

private:
    template <class T>
    static Result<T> convert(PyObject* o) {
        if constexpr (std::is_same_v<T, py::Ref>) return py::Ref::new_ref(o);
        else if constexpr (std::is_integral_v<T>) return to_int<T>(o);
        else if constexpr (std::is_same_v<T, double>) return to_f64(o);
        else if constexpr (std::is_same_v<T, ByteInput>) return to_byte_input(o);
        else {
            static_assert(std::is_same_v<T, std::string_view>, "no conversion into this type");
            return to_bytes_view(o);
        }
    }

    const Signature<N>& sig_;
    std::array<PyObject*, N> slots_;
};

// Results.
Result<py::Ref> bytes_result(const ByteBuf& b);
Result<py::Ref> none_result();
Result<py::Ref> pair_result(py::Ref first, std::uint64_t second);
Result<py::Ref> u64_pair_result(std::uint64_t first, std::uint64_t second);

}  // namespace velmor::module
