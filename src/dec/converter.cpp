#include "dec/converter.hpp"

#include "dec/decode.hpp"

namespace velmor::dec {

// A whole tree: one pass, depth first, in stream order.
Result<py::Ref> into_pyobject(const ParsedData& node, bool may_run_python) {
    Converter c(may_run_python);
    return c.convert(node, 0);
}

}  // namespace velmor::dec
