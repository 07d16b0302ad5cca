/*
 * Caches up to kCacheCapacity strings, floats and ints for the encoder and the decoder. Options
 * keeps its keys in flat arrays indexed by a uint8_t and finds them through hash tables whose
 * find() takes a hash and an equality test on a candidate index. Its add functions skip values
 * that are not admitted, arrive when the cache is full, or are already there, so each index is the
 * value's order of insertion. DecodeOptions only appends to vectors in the same order, with no
 * lookup and no duplicate test.
 */
#include "options.hpp"

#include <cstring>

namespace velmor {

namespace {

// Byte equality; short runs (most cached strings) without a call of memcmp.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    // From 8 to 16 bytes, two words are compared, the first 8 bytes and the last 8, and they may
    // overlap. For n = 11 these are bytes 0..7 and 3..10, which together cover every byte; memcpy
    // keeps the unaligned loads well defined.
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) {
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4) {
        std::uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    // Under 4 bytes a plain loop is used; n = 0 compares nothing and returns true.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

Options::Options(std::uint32_t max_depth_, std::uint64_t string_length_limit_, double float_limit_)
    : string_length_limit(string_length_limit_), float_limit(float_limit_), max_depth(max_depth_) {
    // Key i spans string_offsets_[i] to string_offsets_[i + 1] in string_keys_. add_string writes
    // only the end offset, so the first key needs its start set to 0 here.
    string_offsets_[0] = 0;
}

std::optional<std::uint8_t> Options::find_string(std::string_view utf8, std::uint64_t hash) const noexcept {
    if (string_count == 0 || utf8.size() > kCachedStringMax) return std::nullopt;
    return string_cache.find(hash, [&](std::uint8_t i) {
        std::size_t begin = string_offsets_[i], end = string_offsets_[i + 1];
        // The lengths are compared first, so same_bytes never reads past either string.
        return end - begin == utf8.size() && same_bytes(string_keys_.data() + begin, utf8.data(), utf8.size());
    });
}

std::optional<std::uint8_t> Options::find_float(double v) const noexcept {
    if (float_count == 0) return std::nullopt;
    return float_cache.find(detail::mix64(SafeFloat{v}.bits()),
                            [&](std::uint8_t i) { return SafeFloat{float_keys_[i]} == SafeFloat{v}; });
}

std::optional<std::uint8_t> Options::find_int(std::int64_t v) const noexcept {
    if (int_count == 0) return std::nullopt;
    // A negative value wraps to its two's-complement bits before mixing; add_int hashes the same
    // way, so lookups and inserts agree.
    return int_cache.find(detail::mix64(static_cast<std::uint64_t>(v)),
                          [&](std::uint8_t i) { return int_keys_[i] == v; });
}

void Options::add_string(std::string_view utf8, std::uint64_t hash) {
    // Capacity is checked before the lookup. Index = count before the increment, so the new key's
    // offsets are offsets[count] and offsets[count + 1].
    if (!admits_string(utf8.size()) || string_count == kCacheCapacity) return;
    if (find_string(utf8, hash)) return;
    std::uint8_t index = string_count;
    string_keys_.append(utf8);
    string_offsets_[index + 1] = static_cast<std::uint32_t>(string_keys_.size());
    string_cache.insert(hash, index);
    ++string_count;
}

void Options::add_float(double v) {
    if (!admits_float(v) || float_count == kCacheCapacity) return;
    if (find_float(v)) return;
    std::uint8_t index = float_count;
    float_keys_[index] = v;
    float_cache.insert(detail::mix64(SafeFloat{v}.bits()), index);
    ++float_count;
}

void Options::add_int(std::int64_t v) {
    if (!admits_int(v) || int_count == kCacheCapacity) return;
    if (find_int(v)) return;
    std::uint8_t index = int_count;
    int_keys_[index] = v;
    int_cache.insert(detail::mix64(static_cast<std::uint64_t>(v)), index);
    ++int_count;
}

// Each vector reserves 20 entries up front.
DecodeOptions::DecodeOptions(std::uint32_t max_depth_) : max_depth(max_depth_) {
    string_cache.reserve(20);
    float_cache.reserve(20);
    int_cache.reserve(20);
}

// No duplicate test here, so a repeated string takes a second index and a second place in the
// count.
void DecodeOptions::add_string(std::string_view text) {
    if (!admits_string(text.size()) || string_count == kCacheCapacity) return;
    string_cache.emplace_back(text);
    ++string_count;
}

void DecodeOptions::add_int(std::int64_t v) {
    if (!admits_int(v) || int_count == kCacheCapacity) return;
    int_cache.push_back(v);
    ++int_count;
}

void DecodeOptions::add_float(double v) {
    if (!admits_float(v) || float_count == kCacheCapacity) return;
    float_cache.push_back(v);
    ++float_count;
}

}  // namespace velmor
