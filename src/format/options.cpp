/*
 * Builds each call's encoder and reader states and admits keys into their caches. The encoder
 * admits a value only when a look-up misses, giving it the next free index. The readers append in
 * stream order under the same tests, so an index names the same value on both sides.
 */
#include "format/options.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "text/float_text.hpp"

namespace velmor {

Options::Options(std::uint32_t max_depth_, std::uint64_t string_length_limit_, double float_limit_)
    : string_length_limit(string_length_limit_), float_limit(float_limit_), max_depth(max_depth_) {
    // Not greater than 0.0 also holds for a NaN limit: no decimal form.
    const bool decimal = float_limit > 0.0;
    // A limit of -1 fails the short test for every float, so put_large_float decides them all.
    short_decimal_max = decimal ? std::fmin(float_limit, std::nextafter(text::kShortDecimalBound, 0.0)) : -1.0;
    decimal_bound[0] = std::numeric_limits<double>::infinity();
    // With float_limit 1000, decimal_bound[1] is 100 and decimal_bound[2] is 10: 12.5 takes one
    // place, while 12.25 keeps its full form.
    for (unsigned k = 1; k <= kMaxDecimalPlaces; ++k) decimal_bound[k] = float_limit / kPow10[k];
}

void Options::admit_string(std::string_view utf8, std::uint64_t hash) {
    if (find_string(utf8, hash)) return;
    std::uint8_t index = string_count;
    std::uint32_t* offsets = string_offsets_.get();
    // Key i lies between offsets[i] and offsets[i+1] in string_keys_, so the first key must start
    // at 0.
    if (index == 0) offsets[0] = 0;
    string_keys_.append(utf8);
    offsets[index + 1] = static_cast<std::uint32_t>(string_keys_.size());
    string_cache.insert(hash, index);
    ++string_count;
}

void Options::admit_float(double v) {
    if (find_float(v)) return;
    // A zero would read as an empty slot; the writer puts zeros aside first.
    if (v == 0.0) throw_internal_error("a zero offered to the float cache");
    std::uint8_t index = float_count;
    float_cache.insert(SafeFloat{v}.bits(), index);
    ++float_count;
}

void Options::admit_int(std::int64_t v) {
    if (find_int(v)) return;
    std::uint8_t index = int_count;
    int_keys_[index] = v;
    int_cache.insert(mix64(static_cast<std::uint64_t>(v)), index);
    ++int_count;
}

DecodeOptions::DecodeOptions(std::uint32_t max_depth_) : max_depth(max_depth_) {
    string_cache.reserve(20);
    float_cache.reserve(20);
    int_cache.reserve(20);
}

void DecodeOptions::add_string(std::string_view text) {
    if (!admits_string(text.size()) || string_cache.size() == kCacheCapacity) return;
    string_cache.emplace_back(text);
}

void DecodeOptions::admit_int(std::int64_t v) {
    // A refused int takes no index here, just as the encoder never offers it.
    if (admits_int(v)) int_cache.push_back(v);
}

void DecodeOptions::admit_float(double v) {
    if (admits_float(v)) float_cache.push_back(v);
}

}  // namespace velmor
