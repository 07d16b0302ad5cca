// The explainer's entry points: a line-by-line trace of one encoded value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mem/alloc.hpp"
#include "py/error.hpp"

namespace velmor::shadow {

// The trace of the value at `offset` in `buffer`, as UTF-8 text. A failure of
// the walk becomes the trace's last line; only the exception of a signal
// handler run during the walk (Ctrl-C) is raised.
Result<ByteBuf> explains(std::span<const std::uint8_t> buffer, std::size_t offset, std::int32_t max_depth);

// The trace of the value at `offset` in the whole file behind the borrowed
// descriptor, written to py_file.write() and then py_file.flush(). Raises only
// for the frame: a missing write(), the mapping, a failed write of the header
// or of the closing lines, and the final flush.
Status explain(std::int64_t file_descriptor, PyObject* py_file, std::size_t offset, std::int32_t max_depth);

}  // namespace velmor::shadow
