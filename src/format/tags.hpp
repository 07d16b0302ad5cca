// The tag byte of every encoded value.
#pragma once

#include <cstdint>
#include <optional>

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

// Every byte from 0 to 78 and from 81 to 90 is a tag; nothing else is.
constexpr std::optional<Variant> variant_try_from(std::uint8_t byte) noexcept {
    if (byte <= 78 || (byte >= 81 && byte <= 90)) return static_cast<Variant>(byte);
    return std::nullopt;
}

// Families carry a parameter in the tag itself.
constexpr std::uint8_t kPositiveFloatBase = 20;  // + decimal places
constexpr std::uint8_t kNegativeFloatBase = 30;  // + decimal places
constexpr std::uint8_t kShortStringBase = 40;    // + length (1..15)
constexpr std::uint8_t kShortTupleBase = 54;     // + count (2..5)
constexpr std::uint8_t kShortListBase = 80;      // + count (1..10)

// Cache bounds shared by the writer and every reader.
constexpr unsigned kCacheCapacity = 255;
constexpr std::size_t kCachedStringMax = 250;
constexpr std::int64_t kCachedIntMin = 16384;

}  // namespace velmor
