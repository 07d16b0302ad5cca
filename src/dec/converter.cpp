#include "dec/converter.hpp"

#include "dec/decode.hpp"

namespace velmor::dec {

// A whole tree: one pass, depth first, in stream order; the containers come
// into the collector's sight once the last is made.
Result<py::Ref> into_pyobject(const ParsedData& node, bool may_run_python) {
    Converter c(may_run_python);
    auto value = VELMOR_TRY(c.convert(node, 0));
    c.unseen().bring_into_sight();
    return value;
}

}  // namespace velmor::dec
