// The scalar readers: varints, floats, tag integers, bytes, strings, the
// cache references and a datetime's items.
#include <bit>
#include <cstring>
#include <string>

#include "constants.hpp"
#include "dec/decode.hpp"
#include "utils.hpp"

namespace velmor::dec {

Error nothing_to_read(std::size_t offset) {
    return Error::value_error("[END] Nothing to read at offset: " + std::to_string(offset));
}

Error int_too_long(std::size_t offset) {
    return Error::value_error("[END] Int is too long or data corrupted, offset: " + std::to_string(offset));
}

Result<FloatRead> decode_float(Input in, std::size_t offset) {
    if (offset > in.size() || in.size() - offset < 8) {
        std::size_t left = offset < in.size() ? in.size() - offset : 0;
        return fail(Error::value_error("[FLOAT] Not enough bytes, need 8, but have only " + std::to_string(left) +
                                       " bytes left at offset " + std::to_string(offset)));
    }
    std::uint64_t bits;
    std::memcpy(&bits, in.data() + offset, 8);
    return FloatRead{std::bit_cast<double>(__builtin_bswap64(bits)), 8};
}

namespace {

constexpr double kPow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

}  // namespace

Result<FloatRead> decode_optimized_float(Input in, std::size_t offset, std::uint8_t tag) {
    auto v = decode_varint(in, offset);
    if (!v) return fail(std::move(v.error()));
    bool negative = tag >= kNegativeFloatBase;
    unsigned k = tag - (negative ? kNegativeFloatBase : kPositiveFloatBase);
    double m = static_cast<double>(v->value);
    double x = k == 0 ? m : m / kPow10[k];
    return FloatRead{negative ? -x : x, v->read};
}

Result<std::int64_t> decode_int_value(std::uint8_t tag, std::uint64_t magnitude, std::size_t tag_offset) {
    constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
    if (tag == tag_byte(Variant::PositiveInt)) {
        if (magnitude <= kMaxPositive) return static_cast<std::int64_t>(magnitude);
        return fail(Error::value_error("[INT] Integer is out of bounds: " + std::to_string(magnitude) +
                                       " at offset " + std::to_string(tag_offset)));
    }
    if (magnitude <= kMaxPositive + 1) return static_cast<std::int64_t>(0 - magnitude);
    return fail(Error::value_error("[INT] Integer is out of bounds: -" + std::to_string(magnitude) + " at offset " +
                                   std::to_string(tag_offset)));
}

}  // namespace velmor::dec
