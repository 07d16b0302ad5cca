// The tag byte of every encoded value: the variants, the family that reads
// each byte, and what the families carry in the tag (counts, lengths,
// decimal places, small integers), for the writer and both readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmor {

enum class Variant : std::uint8_t {
    None = 0,
    True = 1,
    False = 2,
    FloatZero = 3,
    EmptyString = 4,
    EmptyList = 5,
    EmptyTuple = 6,
    EmptySet = 7,
    EmptyDict = 8,
    IntZero = 9,
    PositiveInt = 10,
    NegativeInt = 11,
    Float = 12,
    String = 13,
    List = 14,
    Tuple = 15,
    Set = 16,
    Dict = 17,
    EmptyBytes = 18,
    Bytes = 19,
    OptimizedPositiveFloat0 = 20,
    OptimizedPositiveFloat1 = 21,
    OptimizedPositiveFloat2 = 22,
    OptimizedPositiveFloat3 = 23,
    OptimizedPositiveFloat4 = 24,
    OptimizedPositiveFloat5 = 25,
    OptimizedPositiveFloat6 = 26,
    DateTime = 27,
    DateTimeOffset = 28,
    DateTimeIana = 29,
    OptimizedNegativeFloat0 = 30,
    OptimizedNegativeFloat1 = 31,
    OptimizedNegativeFloat2 = 32,
    OptimizedNegativeFloat3 = 33,
    OptimizedNegativeFloat4 = 34,
    OptimizedNegativeFloat5 = 35,
    OptimizedNegativeFloat6 = 36,
    CachedString = 37,
    CachedFloat = 38,
    CachedInt = 39,
    CompressedString = 40,
    OptimizedString1 = 41,
    OptimizedString2 = 42,
    OptimizedString3 = 43,
    OptimizedString4 = 44,
    OptimizedString5 = 45,
    OptimizedString6 = 46,
    OptimizedString7 = 47,
    OptimizedString8 = 48,
    OptimizedString9 = 49,
    OptimizedString10 = 50,
    OptimizedString11 = 51,
    OptimizedString12 = 52,
    OptimizedString13 = 53,
    OptimizedString14 = 54,
    OptimizedString15 = 55,
    OptimizedTuple2 = 56,
    OptimizedTuple3 = 57,
    OptimizedTuple4 = 58,
    OptimizedTuple5 = 59,
    OptimizedInt1000 = 60,
    OptimizedInt1 = 61,
    OptimizedInt2 = 62,
    OptimizedInt3 = 63,
    OptimizedInt4 = 64,
    OptimizedInt5 = 65,
    OptimizedInt6 = 66,
    OptimizedInt7 = 67,
    OptimizedInt8 = 68,
    OptimizedInt9 = 69,
    OptimizedInt10 = 70,
    OptimizedInt11 = 71,
    OptimizedInt12 = 72,
    OptimizedInt13 = 73,
    OptimizedInt15 = 74,
    OptimizedInt20 = 75,
    OptimizedInt24 = 76,
    OptimizedInt50 = 77,
    OptimizedInt100 = 78,
    OptimizedList1 = 81,
    OptimizedList2 = 82,
    OptimizedList3 = 83,
    OptimizedList4 = 84,
    OptimizedList5 = 85,
    OptimizedList6 = 86,
    OptimizedList7 = 87,
    OptimizedList8 = 88,
    OptimizedList9 = 89,
    OptimizedList10 = 90,
};

constexpr std::uint8_t tag_byte(Variant v) noexcept { return static_cast<std::uint8_t>(v); }

// Families carry a parameter in the tag itself: the optimized forms carry
// a length, a count or the value, the decimal floats their places.
constexpr std::uint8_t kPositiveFloatBase = 20;  // + decimal places (0..kMaxDecimalPlaces)
constexpr std::uint8_t kNegativeFloatBase = 30;  // + decimal places (0..kMaxDecimalPlaces)
constexpr unsigned kMaxDecimalPlaces = 6;
constexpr std::uint8_t kOptimizedStringBase = 40;  // + length (1..kOptimizedStringMax)
constexpr std::size_t kOptimizedStringMax = 15;
constexpr std::uint8_t kOptimizedTupleBase = 54;  // + count (kOptimizedTupleMin..kOptimizedTupleMax)
constexpr std::size_t kOptimizedTupleMin = 2;
constexpr std::size_t kOptimizedTupleMax = 5;
constexpr std::uint8_t kOptimizedIntBase = 60;  // + value (1..kOptimizedIntMax); the base itself is 1000
constexpr std::int64_t kOptimizedIntMax = 13;
constexpr std::uint8_t kOptimizedListBase = 80;  // + count (1..kOptimizedListMax)
constexpr std::size_t kOptimizedListMax = 10;

// The ends of the optimized integers and lists: every byte from 0 to
// kLastOptimizedInt and from kFirstOptimizedList to kLastOptimizedList is a
// tag; nothing else is.
constexpr std::uint8_t kLastOptimizedInt = tag_byte(Variant::OptimizedInt100);
constexpr std::uint8_t kFirstOptimizedList = kOptimizedListBase + 1;
constexpr std::uint8_t kLastOptimizedList = kOptimizedListBase + kOptimizedListMax;
static_assert(kFirstOptimizedList == tag_byte(Variant::OptimizedList1) &&
              kLastOptimizedList == tag_byte(Variant::OptimizedList10));

// The integers of the tags kOptimizedIntBase..kLastOptimizedInt, by tag -
// kOptimizedIntBase.
constexpr std::int64_t kOptimizedInts[kLastOptimizedInt - kOptimizedIntBase + 1] = {
    1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 20, 24, 50, 100};
static_assert(kOptimizedInts[kOptimizedIntMax] == kOptimizedIntMax && kOptimizedInts[kOptimizedIntMax + 1] == 15);

// What reads a tag's value: one family per reader of the format.
enum class Family : std::uint8_t {
    Unknown,  // not a tag
    None,
    True,
    False,
    FloatZero,
    EmptyString,
    EmptyContainer,  // 5..8
    IntZero,
    EmptyBytes,
    OptimizedInt,  // kOptimizedIntBase..kLastOptimizedInt: the tag is the value
    Int,           // 10, 11: a varint magnitude, the sign in the tag
    Float,
    DecimalFloat,  // 20..26, 30..36: a varint mantissa over 10^places
    String,        // 13, 40 (compressed) and the optimized strings 41..55
    Bytes,
    CachedString,
    CachedFloat,
    CachedInt,
    DateTime,  // 27..29: a timestamp item, then for 28 and 29 a second item
    List,      // 14 and the optimized lists
    Tuple,     // 15 and the optimized tuples
    Set,
    Dict,
};

namespace detail {

constexpr std::array<Family, 256> make_families() noexcept {
    std::array<Family, 256> t{};
    auto at = [&t](Variant v) -> Family& { return t[tag_byte(v)]; };
    auto span = [&t](std::size_t first, std::size_t last, Family f) {
        for (std::size_t b = first; b <= last; ++b) t[b] = f;
    };
    at(Variant::None) = Family::None;
    at(Variant::True) = Family::True;
    at(Variant::False) = Family::False;
    at(Variant::FloatZero) = Family::FloatZero;
    at(Variant::EmptyString) = Family::EmptyString;
    span(tag_byte(Variant::EmptyList), tag_byte(Variant::EmptyDict), Family::EmptyContainer);
    at(Variant::IntZero) = Family::IntZero;
    at(Variant::PositiveInt) = at(Variant::NegativeInt) = Family::Int;
    at(Variant::Float) = Family::Float;
    at(Variant::String) = Family::String;
    at(Variant::List) = Family::List;
    at(Variant::Tuple) = Family::Tuple;
    at(Variant::Set) = Family::Set;
    at(Variant::Dict) = Family::Dict;
    at(Variant::EmptyBytes) = Family::EmptyBytes;
    at(Variant::Bytes) = Family::Bytes;
    span(kPositiveFloatBase, kPositiveFloatBase + kMaxDecimalPlaces, Family::DecimalFloat);
    span(tag_byte(Variant::DateTime), tag_byte(Variant::DateTimeIana), Family::DateTime);
    span(kNegativeFloatBase, kNegativeFloatBase + kMaxDecimalPlaces, Family::DecimalFloat);
    at(Variant::CachedString) = Family::CachedString;
    at(Variant::CachedFloat) = Family::CachedFloat;
    at(Variant::CachedInt) = Family::CachedInt;
    span(tag_byte(Variant::CompressedString), kOptimizedStringBase + kOptimizedStringMax, Family::String);
    span(kOptimizedTupleBase + kOptimizedTupleMin, kOptimizedTupleBase + kOptimizedTupleMax, Family::Tuple);
    span(kOptimizedIntBase, kLastOptimizedInt, Family::OptimizedInt);
    span(kFirstOptimizedList, kLastOptimizedList, Family::List);
    return t;
}

}  // namespace detail

// The family of every byte; Unknown for a byte that is no tag.
inline constexpr std::array<Family, 256> kFamilies = detail::make_families();

constexpr Family tag_family(std::uint8_t byte) noexcept { return kFamilies[byte]; }

static_assert([] {
    for (int b = 0; b < 256; ++b) {
        bool tag = b <= kLastOptimizedInt || (b >= kFirstOptimizedList && b <= kLastOptimizedList);
        if (tag != (kFamilies[b] != Family::Unknown)) return false;
    }
    return true;
}());

// Tags 20..26 and 30..36: the sign and the decimal places they carry.
struct DecimalTag {
    bool negative;
    unsigned places;
};
constexpr DecimalTag decimal_tag(std::uint8_t tag) noexcept {
    const bool negative = tag >= kNegativeFloatBase;
    return {negative, static_cast<unsigned>(tag - (negative ? kNegativeFloatBase : kPositiveFloatBase))};
}
constexpr std::uint8_t decimal_float_tag(bool negative, unsigned places) noexcept {
    return static_cast<std::uint8_t>((negative ? kNegativeFloatBase : kPositiveFloatBase) + places);
}

// The scale of the decimal forms: 10^places, exact in a double.
constexpr double kPow10[kMaxDecimalPlaces + 1] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

// The magnitude a decimal form stands for: the mantissa rounded to the
// nearest double, then one division by the exact power of ten. Writer and
// readers all compute it here, so what the writer checks is what is read.
constexpr double decimal_magnitude(std::uint64_t mantissa, unsigned places) noexcept {
    const double m = static_cast<double>(mantissa);
    return places == 0 ? m : m / kPow10[places];
}

// Cache bounds shared by the writer and every reader.
constexpr unsigned kCacheCapacity = 255;
constexpr std::size_t kCachedStringMax = 250;
constexpr std::int64_t kCachedIntMin = 16384;

}  // namespace velmor
