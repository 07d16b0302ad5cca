// Types named in error texts.
#pragma once

#include <string>

#include "py/error.hpp"

namespace velmor::py {

// The qualified name of a type, as text; its tp_name when `__qualname__`
// cannot be read as text.
std::string type_qualname(PyTypeObject* t);

// TypeError "'{}' object is not an instance of '{}'" with the qualified name
// of o's type, or "'None' is not an instance of '{}'" for None.
Error not_instance(PyObject* o, const char* expected);

}  // namespace velmor::py
