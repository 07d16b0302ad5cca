// The long strings of one encoding call that were tried for compression,
// with the form each took, so that a repeat copies the bytes written the
// first time instead of compressing the text again.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "mem/alloc.hpp"
#include "py/ref.hpp"

namespace velmor {

class CompressionMemo {
public:
    CompressionMemo() = default;
    CompressionMemo(const CompressionMemo&) = delete;
    CompressionMemo& operator=(const CompressionMemo&) = delete;

    struct Form {
        bool compressed;
        std::string_view bytes;  // the zlib stream; valid until the next add()
    };

    // The form stored for a text equal to `utf8` (the UTF-8 form of `str`,
    // whose interpreter hash is `hash`). Equal means equal bytes: an entry
    // holds its own str, so its address and bytes cannot be reused meanwhile.
    std::optional<Form> find(PyObject* str, std::string_view utf8, std::uint64_t hash) const noexcept {
        if (entries_.empty()) return std::nullopt;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            std::uint32_t s = slots_[i];
            if (s == 0) return std::nullopt;
            const Entry& e = entries_[s - 1];
            if (e.hash == hash && e.size == utf8.size() &&
                (e.str.get() == str || std::memcmp(e.utf8, utf8.data(), utf8.size()) == 0))
                return Form{e.compressed, std::string_view(reinterpret_cast<const char*>(bytes_.data()) + e.offset,
                                                           e.length)};
        }
    }

    // Stores the form a text took: its zlib stream, or nothing for the plain
    // form. Only the streams are copied, and each was written to the output
    // once, so the memo never outgrows the output.
    void add(PyObject* str, std::string_view utf8, std::uint64_t hash, std::optional<std::string_view> stream) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t offset = bytes_.size();
        if (stream) bytes_.append(stream->data(), stream->size());
        entries_.push_back(Entry{py::Ref::new_ref(str), utf8.data(), utf8.size(), hash, offset,
                                 stream ? stream->size() : 0, stream.has_value()});
        place(static_cast<std::uint32_t>(entries_.size()));
    }

private:
    struct Entry {
        py::Ref str;
        const char* utf8;  // str's own UTF-8 form, alive as long as str
        std::size_t size;
        std::uint64_t hash;
        std::size_t offset, length;
        bool compressed;
    };
    void place(std::uint32_t index1) noexcept {
        std::size_t i = entries_[index1 - 1].hash & mask_;
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = index1;
    }
    void grow() {
        std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) place(static_cast<std::uint32_t>(k + 1));
    }

    Vec<Entry> entries_;
    Vec<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    ByteBuf bytes_;
};

}  // namespace velmor
