// The decoded value tree: what the readers return for one value, before any
// Python object exists. The tree owns all its storage.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "alloc.hpp"

namespace velmor::dec {

struct ParsedData;
using Items = Vec<ParsedData>;

struct ParsedData {
    enum class Kind : std::uint8_t {
        None,
        True,
        False,
        EmptyBytes,
        Bytes,
        Int,
        Float,
        String,
        DateTime,
        DateTimeOffset,
        DateTimeIana,
        List,
        Tuple,
        Set,
        Dict,
    };

    Kind kind = Kind::None;
    // Int: the value; DateTimeOffset: the offset in seconds.
    std::int64_t i = 0;
    // Float: the value; DateTime*: the timestamp.
    double f = 0.0;
    // String and DateTimeIana: the UTF-8 text; Bytes: the payload.
    Text text;
    // List, Tuple, Set: the items in stream order; Dict: key, value, key,
    // value, ... in stream order.
    Items items;

    static ParsedData of(Kind k) {
        ParsedData d;
        d.kind = k;
        return d;
    }
    static ParsedData make_int(std::int64_t v) {
        ParsedData d = of(Kind::Int);
        d.i = v;
        return d;
    }
    static ParsedData make_float(double v) {
        ParsedData d = of(Kind::Float);
        d.f = v;
        return d;
    }
    static ParsedData make_string(Text t) {
        ParsedData d = of(Kind::String);
        d.text = std::move(t);
        return d;
    }
    static ParsedData make_bytes(Text b) {
        ParsedData d = of(Kind::Bytes);
        d.text = std::move(b);
        return d;
    }
    static ParsedData make_datetime(double ts) {
        ParsedData d = of(Kind::DateTime);
        d.f = ts;
        return d;
    }
    static ParsedData make_datetime_offset(double ts, std::int64_t offset) {
        ParsedData d = of(Kind::DateTimeOffset);
        d.f = ts;
        d.i = offset;
        return d;
    }
    static ParsedData make_datetime_iana(double ts, Text key) {
        ParsedData d = of(Kind::DateTimeIana);
        d.f = ts;
        d.text = std::move(key);
        return d;
    }
    static ParsedData make_container(Kind k, Items items) {
        ParsedData d = of(k);
        d.items = std::move(items);
        return d;
    }
};

}  // namespace velmor::dec
