// The decoder's entry points and its tag dispatch.
#include <cstdlib>
#include <optional>
#include <string>

#include "format/tags.hpp"
#include "dec/converter.hpp"
#include "dec/decode.hpp"
#include "io/mapped_file.hpp"
#include "py/stack.hpp"
#include "py/state.hpp"

namespace velmor::dec {

namespace {

// Messages are built out of line, so that the recursive frames stay small.
[[gnu::cold, gnu::noinline]] Error depth_exceeded(std::uint32_t max_depth) {
    return Error::value_error("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(max_depth));
}

[[gnu::cold, gnu::noinline]] Error data_corrupted(std::size_t offset) {
    return Error::value_error("[DATA] Data corrupted at offset " + std::to_string(offset));
}

[[gnu::cold, gnu::noinline]] Error unknown_tag(std::uint8_t tag) {
    return Error::value_error("[TAG] Unknown tag " + std::to_string(tag));
}

[[gnu::cold, gnu::noinline]] Error nesting_exceeded() { return Error::recursion_error(nesting_text("decoding")); }


}  // namespace

Result<std::size_t> decode(Decoder& d, std::size_t offset, std::uint32_t depth, ParsedData& out) {
    DecodeOptions& o = d.options;
    if (o.max_depth != 0 && depth > o.max_depth) return fail(depth_exceeded(o.max_depth));
    if (offset >= d.input.size()) return fail(data_corrupted(offset));
    const std::uint8_t tag = d.input[offset];
    using K = ParsedData::Kind;
    switch (tag_family(tag)) {
    case Family::Unknown:
        return fail(unknown_tag(tag));
    case Family::None:
        out.kind = K::None;
        return offset + 1;
    case Family::True:
        out.kind = K::True;
        return offset + 1;
    case Family::False:
        out.kind = K::False;
        return offset + 1;
    case Family::FloatZero:
        out.kind = K::Float;
        out.f = 0.0;
        return offset + 1;
    case Family::EmptyString:
        out.kind = K::String;
        out.ptr = "";
        out.len = 0;
        out.flags = ParsedData::kAscii;
        return offset + 1;
    case Family::EmptyContainer:
        // A level like any container, though it reads nothing below it.
        if (t_nesting >= kNestingLimit) return fail(nesting_exceeded());
        out.kind = tag == tag_byte(Variant::EmptyList)    ? K::List
                   : tag == tag_byte(Variant::EmptyTuple) ? K::Tuple
                   : tag == tag_byte(Variant::EmptySet)   ? K::Set
                                                          : K::Dict;
        out.children = nullptr;
        out.len = 0;
        return offset + 1;
    case Family::IntZero:
        out.kind = K::Int;
        out.i = 0;
        return offset + 1;
    case Family::OptimizedInt:
        out.kind = K::Int;
        out.i = decode_optimized_int(tag);
        return offset + 1;
    case Family::EmptyBytes:
        out.kind = K::EmptyBytes;
        return offset + 1;
    case Family::Int: {
        auto v = VELMOR_TRY(decode_varint(d.input, offset + 1));
        auto value = VELMOR_TRY(decode_int_value(tag, v.value, offset));
        out.kind = K::Int;
        out.i = value;
        offer_int(d, value);
        return offset + 1 + v.read;
    }
    case Family::Float: {
        auto v = VELMOR_TRY(decode_float(d.input, offset + 1));
        out.kind = K::Float;
        out.f = v.value;
        offer_float(d, v.value);
        return offset + 9;
    }
    case Family::DecimalFloat: {
        auto v = VELMOR_TRY(decode_optimized_float(d.input, offset + 1, tag));
        out.kind = K::Float;
        out.f = v.value;
        offer_float(d, v.value);
        return offset + 1 + v.read;
    }
    case Family::String: {
        auto end = decode_string(d, offset + 1, tag, out);
        if (end) offer_string(d, out);
        return end;
    }
    case Family::Bytes:
        return decode_bytes(d, offset + 1, out);
    case Family::CachedString:
        return decode_cached_string(d, offset + 1, out);
    case Family::CachedFloat:
        return decode_cached_float(d, offset + 1, out);
    case Family::CachedInt:
        return decode_cached_int(d, offset + 1, out);
    case Family::DateTime: {
        if (nesting_full()) return fail(nesting_exceeded());
        NestingLevel hold;
        return decode_datetime(d, offset, tag, depth, out);
    }
    case Family::List:
    case Family::Tuple:
    case Family::Set:
    case Family::Dict: {
        if (nesting_full()) return fail(nesting_exceeded());
        NestingLevel hold;
        switch (tag_family(tag)) {
        case Family::List:
            return decode_list(d, offset + 1, tag, depth + 1, out);
        case Family::Tuple:
            return decode_tuple(d, offset + 1, tag, depth + 1, out);
        case Family::Set:
            return decode_set(d, offset + 1, depth + 1, out);
        default:
            return decode_dict(d, offset + 1, depth + 1, out);
        }
    }
    }
    throw_internal_error("tag dispatch fell through");
}

namespace {

Error unparsed(std::size_t end, std::size_t size) {
    return Error::value_error("[UNPARSED] Corrupt data, finished at offset " + std::to_string(end) +
                              ", but still have " + std::to_string(size - end) + " bytes unparsed, total data length " +
                              std::to_string(size) + "\n");
}

std::uint32_t depth_limit(std::int32_t max_depth) noexcept {
    return static_cast<std::uint32_t>(max_depth < 0 ? 0 : max_depth);
}

// The native phase: one value and the trailing-bytes check.
Result<std::size_t> read_value(Decoder& d, std::size_t offset, ParsedData& root) {
    auto end = VELMOR_TRY(decode(d, offset, 1, root));
    if (end < d.input.size()) return fail(unparsed(end, d.input.size()));
    return end;
}

}  // namespace

using Decoded = std::pair<py::Ref, std::size_t>;

namespace {

// Test-only: which walks this call may take, by the switch's value: "1" the
// tree pass alone, "2" the building pass alone (where it would hand the call
// on, the call fails instead, so that tests see that it ran). Only a process
// that had the variable at load time looks it up per call.
enum class Walks : std::uint8_t { Both, TreeOnly, BuildingOnly };

Walks walks_allowed() {
    if (!py::state().tree_walk_watched) [[likely]] return Walks::Both;
    const char* v = std::getenv(py::kTreeWalkVariable);
    if (!v || v[0] == '\0' || v[1] != '\0') return Walks::Both;
    return v[0] == '1' ? Walks::TreeOnly : v[0] == '2' ? Walks::BuildingOnly : Walks::Both;
}

[[gnu::cold, gnu::noinline]] Error building_pass_handed_on() {
    return Error::native(PyExc_RuntimeError, "velmor test: the building pass handed the call to the tree pass");
}

// What the building pass made: the call's value and its end, the datetimes
// in named zones still to be made and put in their places, and the
// containers, kept until then (out of the collector's sight once Python
// code may have run).
struct Built {
    Decoded value;
    PendingZones zones;
    OutOfSight unseen;
};

// A failure of the building pass as the call takes it: a signal handler's
// exception ends the call, since the handler has run and running the stream
// again would lose it; any other hands the call to the tree pass
// (Error::fallback()), which reports any failure in its own order (a read
// failure before any failure of making an object, the trailing-bytes check
// before any object is made).
std::unexpected<Error> handed_on(Error e, const py::SignalCheck& signals) {
    if (signals.interrupted()) return fail(std::move(e));
    return fail(Error::fallback());
}

// The building pass over `input`: what it built, the fallback, or a failure
// that ends the call (see handed_on). It reads a mapping in place: it is done
// with the input before the mapping goes.
Result<Built> read_building(Input input, std::size_t offset, std::uint32_t max_depth, bool mapped, Walks walks) {
    if (walks == Walks::TreeOnly) [[unlikely]] return fail(Error::fallback());
    DecodeOptions options(max_depth);
    options.budget = mem::CallBudget(input.size());
    Decoder d(input, options, mapped, false);
    // No Python code runs in this pass but signal handlers.
    Converter c(false);
    d.converter = &c;
    ParsedData root;
    auto end = read_value(d, offset, root);
    if (!end) return handed_on(std::move(end.error()), options.signals);
    auto obj = c.item(root, 0);
    if (!obj) return handed_on(std::move(obj.error()), options.signals);
    return Built{Decoded(std::move(*obj), *end), std::move(d.zones), std::move(c.unseen())};
}

// Whether the building pass handed the call to the tree pass.
bool fell_back(const Result<Built>& built) { return !built && built.error().kind() == Error::Kind::Fallback; }

// The building pass's value once its zones are made and in their places,
// and its containers in the collector's sight.
Result<Decoded> finish(Built b) {
    if (!b.zones.empty()) VELMOR_TRY(b.zones.fill_in(b.value.first));
    b.unseen.bring_into_sight();
    return std::move(b.value);
}

// The tree pass over `input`. `after_read` runs between the native phase
// and the conversion; its failure stands before the read's own.
template <class AfterRead>
Result<Decoded> read_tree(Input input, std::size_t offset, std::uint32_t max_depth, bool mapped,
                          AfterRead&& after_read) {
    DecodeOptions options(max_depth);
    options.budget = mem::CallBudget(input.size());
    Decoder d(input, options, mapped, mapped);
    ParsedData root;
    auto end = read_value(d, offset, root);
    VELMOR_TRY(after_read());
    const std::size_t stop = VELMOR_TRY(std::move(end));
    py::Ref obj = VELMOR_TRY(into_pyobject(root, d.has_zone_key));
    return Decoded(std::move(obj), stop);
}

}  // namespace

Result<Decoded> unpack(Input input, std::size_t offset, std::int32_t max_depth) {
    const Walks walks = walks_allowed();
    auto built = read_building(input, offset, depth_limit(max_depth), false, walks);
    if (built) return finish(std::move(*built));
    if (!fell_back(built)) return pass_up(built);
    if (walks == Walks::BuildingOnly) [[unlikely]] return fail(building_pass_handed_on());
    return read_tree(input, offset, depth_limit(max_depth), false, [] { return Status{}; });
}

Result<Decoded> unpack_from_file(std::int64_t fd, std::size_t offset, std::int32_t max_depth) {
    std::optional<io::MappedFile> file(VELMOR_TRY(io::MappedFile::open(fd)));
    // The tree pass copies payloads out of the mapping while it reads, so
    // neither pass needs it once its native phase is over. What was read
    // past a cut made meanwhile is zeros, not the file: that failure stands
    // before any other.
    const Input input(file->data(), file->size());
    const Walks walks = walks_allowed();
    auto built = read_building(input, offset, depth_limit(max_depth), true, walks);
    VELMOR_TRY(file->intact());
    if (built) {
        file.reset();
        return finish(std::move(*built));
    }
    if (!fell_back(built)) return pass_up(built);
    if (walks == Walks::BuildingOnly) [[unlikely]] return fail(building_pass_handed_on());
    return read_tree(input, offset, depth_limit(max_depth), true, [&] {
        Status whole = file->intact();
        file.reset();
        return whole;
    });
}

}  // namespace velmor::dec
