// The checksum of a whole file, read through a mapping.
#pragma once

#include <cstdint>

#include "py/error.hpp"

namespace velmor::io {

// Adler-32 of the whole file behind a descriptor (low 32 bits used); ends
// early with KeyboardInterrupt (or another signal's error) or with OSError
// when the file is shortened meanwhile.
Result<std::uint32_t> file_adler32(std::int64_t fd);

}  // namespace velmor::io
