// One step of the explainer's walk: the value at an offset. It tests the
// depth, the data and the tag as the decoder does, writes the banner and the
// tag's lines, hands the payload to its reader and offers literals to the
// caches at the decoder's points, so that every index agrees with the writer.
#include "py/stack.hpp"
#include "shadow/trace.hpp"

namespace velmor::shadow {

namespace {

using Kind = Value::Kind;
using Step = Result<Read<Value>>;

// Containers and datetime items recurse on the native stack, and a chain of
// datetime tags does so without adding depth: bounded exactly where the
// decoder bounds them, whatever max_depth says.
[[gnu::cold, gnu::noinline]] Error nesting_exceeded(std::size_t offset) {
    // The text names the offset of the value whose entry would pass the limit. It is returned, not
    // written, so it appears only in the error line that closes the trace.
    return Error::recursion_error(nesting_text("explaining the value at offset " + std::to_string(offset)) +
                                  "\n");
}

// The tags that carry their value: one or two lines, no payload, no offer.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_tag_only(std::uint8_t tag, std::size_t p, const Indent& ind, W& w) {
    // A failed write is reported ahead of the value. The end is p, one past the tag, because these
    // tags have no payload and the walk resumes at the next byte.
    auto done = [&](Status s, Value v) -> Step {
        VELMOR_TRY(std::move(s));
        return Read<Value>{v, p};
    };
    // Tags not named here fall through to the tag-carried integer path below.
    switch (static_cast<Variant>(tag)) {
    case Variant::None: return done(emit(w, "{}None object parsed.\n", ind), Value{Kind::None});
    case Variant::True: return done(emit(w, "{}Boolean True parsed.\n", ind), Value{Kind::True});
    case Variant::False: return done(emit(w, "{}Boolean False parsed.\n", ind), Value{Kind::False});
    case Variant::FloatZero:
        return done(emit(w, "{}Float zero 0.0 parsed.\n", ind), Value{Kind::Float});
    case Variant::EmptyString:
        return done(emit(w, "{}Empty string '' parsed.\n", ind), Value{Kind::String});
    case Variant::EmptyList:
        return done(emit(w, "{}Empty list [] parsed.\n", ind), Value{Kind::List});
    case Variant::EmptyTuple:
        return done(emit(w, "{}Empty tuple (,) parsed.\n", ind), Value{Kind::Tuple});
    case Variant::EmptySet:
        return done(emit(w, "{}Empty set parsed.\n", ind), Value{Kind::Set});
    case Variant::EmptyDict:
        return done(emit(w, "{}Empty dict parsed.\n", ind), Value{Kind::Dict});
    case Variant::IntZero: return done(emit(w, "{}Integer zero 0 parsed.\n", ind), Value{Kind::Int});
    case Variant::EmptyBytes:
        return done(emit(w, "{}Empty bytes b'' parsed.\n", ind), Value{Kind::EmptyBytes});
    default: break;
    }
    // The tag-carried integers: the decoder's table.
    VELMOR_TRY(emit(w, "{}Optimized int tag found, attempting to parse it\n", ind));
    // The integer comes from the tag alone, so no varint is read and the end stays at p.
    std::int64_t v = dec::decode_optimized_int(tag);
    VELMOR_TRY(emit(w, "{}Integer={} parsed\n", ind, v));
    // Unlike tags 10 and 11, a tag-carried integer is not offered to the int cache, so it takes no
    // cache index.
    return Read<Value>{{.kind = Kind::Int, .i = v}, p};
}

// Tags 10 and 11. The line shows the magnitude as read; a value without an
// i64 is refused as the decoder refuses it, and so never offered.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_int(Input in, std::size_t offset, std::uint8_t tag, DecodeOptions& opts,
                                  std::uint32_t depth, const Indent& ind, W& w) {
    // Only the NegativeInt tag reads as negative; any other tag of the Int family reads as
    // positive.
    const bool negative = tag == tag_byte(Variant::NegativeInt);
    if (negative) VELMOR_TRY(emit(w, "{}Negative integer tag found, attempting to parse it\n", ind));
    else VELMOR_TRY(emit(w, "{}Positive integer tag found, attempting to parse it\n", ind));
    // The magnitude's varint starts one byte past the tag, and its lines use this depth, hence
    // this indent.
    auto m = VELMOR_TRY(explain_varint(in, offset + 1, w, depth));
    // int_value joins the tag's sign to the magnitude and is empty when the result has no int64
    // value.
    auto v = dec::int_value(tag, m.value);
    if (!v) {
        return fail(failure("Integer is out of bounds: {}{} at offset {}\n", std::string_view(negative ? "-" : ""),
                            m.value, offset));
    }
    VELMOR_TRY(emit(w, "{}Integer={} parsed, pushing to cache\n", ind, m.value));
    // The offer comes after the line and only on success, so a refused integer takes no cache
    // index and later cached-int references keep their numbering.
    opts.add_int(*v);
    return Read<Value>{{.kind = Kind::Int, .i = *v}, m.end};
}

// Tag Float reads eight raw bytes; any other Float or DecimalFloat tag reads a varint scaled by
// the tag. Both forms are offered to the float cache.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_literal_float(Input in, std::size_t p, std::uint8_t tag, DecodeOptions& opts,
                                            std::uint32_t depth, const Indent& ind, W& w) {
    Read<double> f;
    if (tag == tag_byte(Variant::Float)) {
        VELMOR_TRY(emit(w, "{}Float tag found, attempting to parse it\n", ind));
        f = VELMOR_TRY(explain_float(in, p, w, depth));
    } else {
        VELMOR_TRY(emit(w, "{}Optimized float tag found, attempting to parse it\n", ind));
        f = VELMOR_TRY(explain_optimized_float(in, p, tag, w, depth));
    }
    // The value offered is the signed one, so a negative decimal float enters the cache with its
    // sign.
    VELMOR_TRY(emit(w, "{}Float={} parsed, pushing to cache\n", ind, f.value));
    opts.add_float(f.value);
    return Read<Value>{{.kind = Kind::Float, .f = f.value}, f.end};
}

// Reads every string form; the cache gets the text after any inflating and the UTF-8 check, never
// the raw payload.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_literal_string(Input in, std::size_t p, std::uint8_t tag, DecodeOptions& opts,
                                             std::uint32_t depth, const Indent& ind, W& w) {
    VELMOR_TRY(emit(w, "{}String tag found, attempting to parse it\n", ind));
    auto s = VELMOR_TRY(explain_string(in, p, tag, w, depth, opts));
    const std::string_view text = s.value.text;
    // The length is the byte count of the final text, which for a compressed string is the
    // inflated size.
    VELMOR_TRY(emit(w, "{}String with len={} parsed, pushing to cache\n", ind, text.size()));
    opts.add_string(text);
    // s is returned whole, and its end lies past the payload as stored, compressed or not.
    return s;
}

template <io::ByteWriter W>
[[gnu::noinline]] Step explain_literal_bytes(Input in, std::size_t p, std::uint32_t depth, const Indent& ind,
                                            W& w) {
    VELMOR_TRY(emit(w, "{}Bytes tag found, attempting to parse it\n", ind));
    auto b = VELMOR_TRY(explain_bytes(in, p, w, depth));
    VELMOR_TRY(emit(w, "{}Bytes with len={} parsed\n", ind, b.value.text.size()));
    return b;
}

// Tags 27..29: the items stay at the datetime's own depth.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_datetime(Input in, std::size_t p, std::uint8_t tag, DecodeOptions& opts,
                                       std::uint32_t depth, const Indent& ind, W& w) {
    // The plain form holds one item, the timestamp, so no second value is read.
    if (tag == tag_byte(Variant::DateTime)) {
        VELMOR_TRY(
            emit(w, "{}Datetime without timezone tag found. A float (timestamp) is now expected.\n", ind));
        // parse_float reads a whole value through explain_value at this same depth, so the
        // timestamp gets its own banner and, if it is a literal float, its own cache offer.
        auto ts = VELMOR_TRY(parse_float(in, p, opts, depth, w));
        VELMOR_TRY(emit(w, "{}Datetime without timezone (timestamp={}) parsed\n", ind, ts.value));
        return Read<Value>{{.kind = Kind::DateTime, .f = ts.value}, ts.end};
    }
    // Any DateTime-family tag other than DateTime and DateTimeOffset is read as the IANA form.
    const bool offset_form = tag == tag_byte(Variant::DateTimeOffset);
    if (offset_form)
        VELMOR_TRY(emit(w, "{}Datetime with offset tag found. A float (timestamp) is now expected.\n", ind));
    else
        VELMOR_TRY(emit(w, "{}Datetime with IANA tag found. A float (timestamp) is now expected.\n", ind));
    auto ts = VELMOR_TRY(parse_float(in, p, opts, depth, w));
    if (offset_form)
        VELMOR_TRY(emit(w, "{}Timestamp={} parsed. An integer (offset) is now expected.\n", ind, ts.value));
    else
        VELMOR_TRY(emit(w, "{}Timestamp={} parsed. A string (IANA) is now expected.\n", ind, ts.value));
    // The second item may be of any kind here, and its lines and any cache offer are written
    // before its kind is checked below.
    auto second = VELMOR_TRY(explain_value(in, ts.end, opts, depth, w));
    const Value& v = second.value;
    if (offset_form) {
        if (v.kind != Kind::Int) return fail(failure("Unexpected type while parsing DateTime, expected Int\n"));
        VELMOR_TRY(
            emit(w, "{}Datetime with offset (timestamp={}, offset={}) parsed\n", ind, ts.value, v.i));
        // The offset goes in i and the timestamp in f, the fields Value gives the DateTimeOffset
        // kind.
        return Read<Value>{{.kind = Kind::DateTimeOffset, .i = v.i, .f = ts.value}, second.end};
    }
    if (v.kind != Kind::String)
        return fail(failure("Unexpected type while parsing DateTimeIana, expected String\n"));
    VELMOR_TRY(
        emit(w, "{}Datetime with IANA (timestamp={}, IANA='{}') parsed\n", ind, ts.value, v.text));
    // The IANA name stays a view of the string item's text, valid only until the walk reads on.
    return Read<Value>{{.kind = Kind::DateTimeIana, .f = ts.value, .text = v.text}, second.end};
}

// Called for the List, Set, Dict and Tuple families. The items are read one level deeper, and only
// the container's kind survives.
template <io::ByteWriter W>
[[gnu::noinline]] Step explain_container(Input in, std::size_t p, std::uint8_t tag, DecodeOptions& opts,
                                        std::uint32_t depth, const Indent& ind, W& w) {
    Kind kind;
    std::size_t end;
    // Anything that is not List, Set or Dict is taken as a tuple, since explain_value sends only
    // those four families here.
    const Family family = tag_family(tag);
    if (family == Family::List) {
        kind = Kind::List;
        VELMOR_TRY(emit(w, "{}List tag found, attempting to parse it\n", ind));
        // The list and tuple readers take the tag because each covers several tags; the set and
        // dict readers do not.
        end = VELMOR_TRY(explain_list(in, p, tag, opts, depth + 1, w));
    } else if (family == Family::Set) {
        kind = Kind::Set;
        VELMOR_TRY(emit(w, "{}Set tag found, attempting to parse it\n", ind));
        end = VELMOR_TRY(explain_set(in, p, opts, depth + 1, w));
    } else if (family == Family::Dict) {
        kind = Kind::Dict;
        VELMOR_TRY(emit(w, "{}Dict tag found, attempting to parse it\n", ind));
        end = VELMOR_TRY(explain_dict(in, p, opts, depth + 1, w));
    } else {
        kind = Kind::Tuple;
        VELMOR_TRY(emit(w, "{}Tuple tag found, attempting to parse it\n", ind));
        end = VELMOR_TRY(explain_tuple(in, p, tag, opts, depth + 1, w));
    }
    // The container's Value keeps only its kind, with i, f and text at their defaults.
    return Read<Value>{{kind}, end};
}

}  // namespace

// Every value, top-level or item, passes here: the depth test, the data test, the banner, then the
// reader chosen by the tag's family.
template <io::ByteWriter W>
Result<Read<Value>> explain_value(Input in, std::size_t offset, DecodeOptions& opts, std::uint32_t depth, W& w) {
    // A max_depth of 0 means no limit, and make_options maps a negative one to 0. With max_depth
    // 2, depths 1 and 2 are read, and an item at depth 3 fails with a written line.
    if (opts.max_depth != 0 && depth > opts.max_depth) {
        return failure_line(w, "Nesting depth {} exceeded maximum of {} at offset {}\n", depth, opts.max_depth,
                            static_cast<std::uint64_t>(offset));
    }
    // Tested after the depth, so a too-deep value past the end reports the depth. The line is
    // written before the failure is returned.
    if (offset >= in.size()) return failure_line(w, "No data at offset {}\n", offset);
    const std::uint8_t tag = in[offset];
    // The tag prints in decimal and in hex without leading zeros: tag 5 shows as 5 / 0x5, and tag
    // 27 as 27 / 0x1B.
    VELMOR_TRY(emit(w, "-------------- [Offset {}] [Tag {} / {}] [Nesting level {}]---------------\n", offset,
                           tag, Hex{tag}, depth));
    // Indent gives depth-1 tabs, capped at 10: depth 1 has none, depth 4 three, depth 20 ten.
    const Indent ind(depth);
    const std::size_t p = offset + 1;
    switch (tag_family(tag)) {
    case Family::Unknown: return failure_line(w, "Unknown tag {}\n", tag);
    case Family::DateTime:
    case Family::List:
    case Family::Tuple:
    case Family::Set:
    case Family::Dict: {
        // The native limit is tested before the level is taken. hold lives until the reader
        // returns, so every enclosing container or datetime counts against it.
        if (nesting_full()) return fail(nesting_exceeded(offset));
        NestingLevel hold;
        // A datetime keeps its depth for max_depth but still takes a native nesting level.
        if (tag_family(tag) == Family::DateTime) return explain_datetime(in, p, tag, opts, depth, ind, w);
        return explain_container(in, p, tag, opts, depth, ind, w);
    }
    case Family::EmptyContainer:
        // A level like any other, though it reads nothing below it.
        if (t_nesting >= kNestingLimit) return fail(nesting_exceeded(offset));
        // Empty containers share the tag-only path: one line, end at p, and no cache offer.
        return explain_tag_only(tag, p, ind, w);
    // The Int reader gets the tag's offset rather than p, because it starts the varint at offset +
    // 1 and names the tag's offset in its failure.
    case Family::Int: return explain_int(in, offset, tag, opts, depth, ind, w);
    case Family::Float:
    case Family::DecimalFloat: return explain_literal_float(in, p, tag, opts, depth, ind, w);
    case Family::String: return explain_literal_string(in, p, tag, opts, depth, ind, w);
    // Bytes get no options, because they are neither inflated nor offered to a cache.
    case Family::Bytes: return explain_literal_bytes(in, p, depth, ind, w);
    case Family::CachedString:
        // The cached readers only look up the entries admitted so far, and their argument order
        // puts the writer before the depth.
        return explain_cached_string(in, p, opts, w, depth);
    case Family::CachedFloat:
        return explain_cached_float(in, p, opts, w, depth);
    case Family::CachedInt:
        return explain_cached_int(in, p, opts, w, depth);
    // The remaining families, the tag-carried integers among them, are read from the tag alone.
    default: return explain_tag_only(tag, p, ind, w);
    }
}

#define VELMOR_INSTANTIATE(W) \
    template Result<Read<Value>> explain_value<W>(Input, std::size_t, DecodeOptions&, std::uint32_t, W&);
// Expands once per writer, for io::MemoryWriter and FileTraceWriter, since the template's body
// lives only in this file.
VELMOR_SHADOW_FOR_WRITERS(VELMOR_INSTANTIATE)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::shadow
