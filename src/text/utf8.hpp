// UTF-8 validation and the text of its errors, as Python's codec words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::text {

// Where a run of bytes stops being UTF-8: the length of its longest valid
// prefix, and the length of the invalid sequence that follows (0 when the
// run ends inside a sequence).
struct Utf8Error {
    std::size_t valid_up_to;
    std::size_t error_len;
};
std::optional<Utf8Error> check_utf8(const std::uint8_t* p, std::size_t n) noexcept;
// "invalid utf-8 sequence of {} bytes from index {}" and its sibling.
std::string describe(const Utf8Error& e);

}  // namespace velmor::text
