// The function records of the module, one per Python function. Each family
// defines its records in its own file; the exec step adds them in order.
#pragma once

#include "py/python.hpp"

namespace velmor::module {

inline constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Casts a fast-call entry point for a PyMethodDef.
template <class F>
PyCFunction as_method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

extern PyMethodDef checksum_def;
extern PyMethodDef checksum_file_def;
extern PyMethodDef decode_varint_def;
extern PyMethodDef encode_varint_def;
extern PyMethodDef encode_float_def;
extern PyMethodDef pack_def;
extern PyMethodDef packf_def;
extern PyMethodDef unpack_def;
extern PyMethodDef unpackf_def;
extern PyMethodDef explains_def;
extern PyMethodDef explain_def;

}  // namespace velmor::module
