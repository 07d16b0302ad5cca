// The lookup tables behind the writer's value caches: an open-addressing
// table from a key's hash to its cache index, the float cache's table, the
// integer hash, and the byte comparison of short texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "mem/alloc.hpp"
#include "format/tags.hpp"

namespace velmor {

// Open-addressing table from a key to its cache index. It never holds more
// than 255 entries, so it stays small; slots hold index + 1 (0 = empty).
class IndexTable {
public:
    IndexTable() = default;
    IndexTable(const IndexTable&) = delete;
    IndexTable& operator=(const IndexTable&) = delete;
    ~IndexTable() { mem::free(slots_); }

    // Calls eq(index) for each stored index whose hash matches, in probe
    // order, and returns the first index for which it holds.
    template <class Eq>
    std::optional<std::uint8_t> find(std::uint64_t hash, Eq&& eq) const noexcept {
        if (!slots_) return std::nullopt;
        std::uint32_t h = fold(hash);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.index1 == 0) return std::nullopt;
            if (s.hash == h && eq(static_cast<std::uint8_t>(s.index1 - 1)))
                return static_cast<std::uint8_t>(s.index1 - 1);
        }
    }

    // Indexes come in the order of admission, 0 first, so `index` is also
    // the number of entries held (the cache keeps that count).
    void insert(std::uint64_t hash, std::uint8_t index) {
        // At most a sixteenth full: a full cache is still looked up for
        // every value, and almost all of those look-ups miss; at 255 entries
        // the table is 32 KiB and a miss rarely probes a second slot.
        if (!slots_ || (std::size_t{index} + 1) * 16 > mask_ + 1) grow();
        place(slots_, mask_, fold(hash), index);
    }

private:
    struct Slot {
        std::uint32_t hash;
        std::uint16_t index1;
    };
    static std::uint32_t fold(std::uint64_t h) noexcept {
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }
    static void place(Slot* slots, std::size_t mask, std::uint32_t h, std::uint8_t index) noexcept {
        std::size_t i = h & mask;
        while (slots[i].index1 != 0) i = (i + 1) & mask;
        slots[i] = Slot{h, static_cast<std::uint16_t>(index + 1)};
    }
    void grow() {
        std::size_t cap = slots_ ? (mask_ + 1) * 2 : 32;
        Slot* fresh = static_cast<Slot*>(mem::zalloc(cap * sizeof(Slot)));
        if (!fresh) throw std::bad_alloc();
        if (slots_) {
            for (std::size_t i = 0; i <= mask_; ++i)
                if (slots_[i].index1) place(fresh, cap - 1, slots_[i].hash, static_cast<std::uint8_t>(slots_[i].index1 - 1));
            mem::free(slots_);
        }
        slots_ = fresh;
        mask_ = cap - 1;
    }

    Slot* slots_ = nullptr;
    std::size_t mask_ = 0;
};

// The float cache's table from a key's bit pattern to its cache index. The
// keys are finite and non-zero, so equal keys have equal bit patterns and
// the pattern 0 (+0.0) marks an empty slot. Once the cache is full every
// float is still looked up and almost every look-up misses, so the table
// serves the miss. A filter of 16-bit fingerprints, 16 entries per key it
// may hold, turns nearly every miss away with one read and one comparison.
// Behind it the slots come in buckets of four, filled in order, compared
// without a branch per slot; only a full bucket (a few in a hundred) may
// have sent keys on to the next one.
class FloatTable {
public:
    FloatTable() = default;
    FloatTable(const FloatTable&) = delete;
    FloatTable& operator=(const FloatTable&) = delete;
    ~FloatTable() { mem::free(filter_); }

    // Only once a key was inserted.
    std::optional<std::uint8_t> find(std::uint64_t bits) const noexcept {
        const std::uint64_t h = hash(bits);
        const std::uint16_t f = filter_[(h >> kFilterShift) & filter_mask_];
        if (f != fingerprint(h) && f != kShared) return std::nullopt;
        for (std::size_t b = (h >> kShift) & mask_;; b = (b + 1) & mask_) {
            const std::uint64_t* k = keys_ + b * kWays;
            if ((k[0] == bits) | (k[1] == bits) | (k[2] == bits) | (k[3] == bits))
                return index_[b * kWays + slot_of(k, bits)];
            if (k[kWays - 1] == 0) return std::nullopt;
        }
    }

    // `bits` is not in the table yet and is not the pattern of +0.0.
    // Indexes come in the order of admission, as in IndexTable.
    void insert(std::uint64_t bits, std::uint8_t index) {
        if (!keys_ || (std::size_t{index} + 1) * kFill > (mask_ + 1) * kWays) grow();
        place(bits, index);
    }

private:
    static constexpr std::size_t kWays = 4;
    // At most a quarter full, a key per bucket on average.
    static constexpr std::size_t kFill = 4;
    // 255 keys at most: 256 buckets, the top byte of the hash.
    static constexpr unsigned kShift = 56;
    // Filter entries per bucket, and the top 12 bits of the hash that pick
    // one of the 4096 entries of the largest table.
    static constexpr std::size_t kFilterPerBucket = 16;
    static constexpr unsigned kFilterShift = 52;
    // A filter entry is 0 (no key), the fingerprint of its one key (odd),
    // or kShared for keys with different fingerprints.
    static constexpr std::uint16_t kShared = 2;

    // Multiplicative hashing: the top bits of the product depend on every
    // bit of the pattern. Smaller tables take the low bits of its top bits.
    static std::uint64_t hash(std::uint64_t bits) noexcept { return bits * 0x9E3779B97F4A7C15ull; }
    static std::uint16_t fingerprint(std::uint64_t h) noexcept { return static_cast<std::uint16_t>(h >> 36) | 1; }
    static std::size_t slot_of(const std::uint64_t* k, std::uint64_t bits) noexcept {
        std::size_t j = 0;
        while (k[j] != bits) ++j;
        return j;
    }
    void place(std::uint64_t bits, std::uint8_t index) noexcept {
        const std::uint64_t h = hash(bits);
        std::uint16_t& f = filter_[(h >> kFilterShift) & filter_mask_];
        f = f == 0 || f == fingerprint(h) ? fingerprint(h) : kShared;
        for (std::size_t b = (h >> kShift) & mask_;; b = (b + 1) & mask_) {
            for (std::size_t j = 0; j < kWays; ++j) {
                if (keys_[b * kWays + j] == 0) {
                    keys_[b * kWays + j] = bits;
                    index_[b * kWays + j] = index;
                    return;
                }
            }
        }
    }
    void grow() {
        void* old_block = filter_;
        const std::uint64_t* old_keys = keys_;
        const std::uint8_t* old_index = index_;
        const std::size_t old_slots = keys_ ? (mask_ + 1) * kWays : 0;
        const std::size_t buckets = keys_ ? (mask_ + 1) * 2 : 8;
        static_assert((kCacheCapacity * kFill + kWays - 1) / kWays <= (std::size_t{1} << (64 - kShift)));
        static_assert(std::size_t{1} << (64 - kShift) << 4 == std::size_t{1} << (64 - kFilterShift));
        // One block: the filter, the keys, then their indices.
        const std::size_t filter = buckets * kFilterPerBucket;
        void* block = mem::zalloc(filter * sizeof(std::uint16_t) + buckets * kWays * (sizeof(std::uint64_t) + 1));
        if (!block) throw std::bad_alloc();
        filter_ = static_cast<std::uint16_t*>(block);
        keys_ = reinterpret_cast<std::uint64_t*>(filter_ + filter);
        index_ = reinterpret_cast<std::uint8_t*>(keys_ + buckets * kWays);
        mask_ = buckets - 1;
        filter_mask_ = filter - 1;
        for (std::size_t i = 0; i < old_slots; ++i)
            if (old_keys[i]) place(old_keys[i], old_index[i]);
        mem::free(old_block);
    }

    std::uint16_t* filter_ = nullptr;  // the start of the table's block
    std::uint64_t* keys_ = nullptr;
    std::uint8_t* index_ = nullptr;
    std::size_t mask_ = 0;         // buckets - 1
    std::size_t filter_mask_ = 0;  // filter entries - 1
};

inline std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Byte equality; short runs (most cached strings) without a call of memcmp.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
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
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace velmor
