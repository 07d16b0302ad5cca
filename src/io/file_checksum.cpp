#include "io/file_checksum.hpp"

#include "codec/zlib.hpp"
#include "io/mapped_file.hpp"

namespace velmor::io {

Result<std::uint32_t> file_adler32(std::int64_t fd) {
    auto file = VELMOR_TRY(MappedFile::open(fd));
    // A cut made meanwhile ends the sum at the next piece.
    return codec::adler32_in_pieces(file.data(), file.size(), [&]() -> Status {
        VELMOR_TRY(file.intact());
        if (PyErr_CheckSignals() < 0) return fail(Error::fetch());
        return {};
    });
}

}  // namespace velmor::io
