"""The decoder: readers, dispatch, caches, messages, order of failures, and
reading from file descriptors."""

import datetime
import os
import struct
import sys
import time
import zlib
import zoneinfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
import zlib_ng.zlib_ng as zng

import velmor

import helpers
from helpers import h, raises_internal, varint


def unpack0(data, max_depth=0):
    """Reads a value that starts at offset 0 (no header byte)."""
    return velmor.unpack(data, 0, max_depth)






# --- values that read back ---------------------------------------------------

@pytest.mark.parametrize(
    "stream, value",
    [
        ("00", None),
        ("01", True),
        ("02", False),
        ("03", 0.0),
        ("04", ""),
        ("05", []),
        ("06", ()),
        ("07", set()),
        ("08", {}),
        ("09", 0),
        ("12", b""),
        ("13 01 00", b"\x00"),
        ("13 00", b""),
        ("53 3D 2A 61 62 0A AC 02", [1, "ab", 300]),
        ("11 01 29 6B 0B 05", {"k": -5}),
        ("38 29 78 25 00", ("x", "x")),
        ("52 0A A0 9C 01 27 00", [20000, 20000]),
        ("52 0A AC 02 0A AC 02", [300, 300]),
        ("0F 01 3D", (1,)),
        ("5A" + " 09" * 10, [0] * 10),
        ("0E 0B" + " 09" * 11, [0] * 11),
        ("15 0F", 1.5),
        ("1F 0F", -1.5),
        ("20 E1 01", -2.25),
        ("1A C0 84 3D", 1.0),
        ("14 00", 0.0),
        ("0C 3F F8 00 00 00 00 00 00", 1.5),
        ("3C", 1000),
        ("3D", 1),
        ("49", 13),
        ("4A", 15),
        ("4B", 20),
        ("4C", 24),
        ("4D", 50),
        ("4E", 100),
        ("2A C3 A9", "é"),
        # forms the writer never produces, and non-minimal varints
        ("0D 02 61 62", "ab"),
        ("0D 82 00 61 62", "ab"),
        ("0E 00", []),
        ("0E 80 80 00", []),
        ("0B 00", 0),
        ("0A 80 80 80 00", 0),
        ("0F 00", ()),
        ("0F 01 09", (0,)),
        ("38 09 3D", (0, 1)),
        ("3B 09 3D 3E 3F 40", (0, 1, 2, 3, 4)),
        ("10 00", set()),
        ("10 02 3D 3D", {1}),
        ("11 00", {}),
        ("11 01 29 61 09", {"a": 0}),
        ("11 02 29 61 09 29 61 3D", {"a": 1}),
        ("51 0A AC 02", [300]),
        ("0A FF FF FF FF FF FF FF FF 7F", 2**63 - 1),
        ("0B 80 80 80 80 80 80 80 80 80 01", -(2**63)),
        ("0B FF FF FF FF FF FF FF FF 7F", -(2**63 - 1)),
    ],
)
def test_reads_value(stream, value):
    data = h(stream)
    got, end = unpack0(data)
    assert got == value and type(got) is type(value)
    assert end == len(data)


def test_float_zero_forms_read_as_positive_zero():
    for stream in ("03", "14 00"):
        assert struct.pack(">d", unpack0(h(stream))[0]) == struct.pack(">d", 0.0)
    assert struct.pack(">d", unpack0(h("1E 00"))[0]) == struct.pack(">d", -0.0)


@pytest.mark.parametrize("bits", ["7FF8000000000001", "FFF0000000000000", "7FF0000000000000", "8000000000000000",
                                  "0000000000000001"])
def test_float_bits_pass_unchanged(bits):
    got = unpack0(h("0C" + bits))[0]
    assert struct.pack(">d", got).hex().upper() == bits


def test_pack_result_reads_from_offset_one():
    value = {"a": [1, 2.5, None, b"x"]}
    packed = velmor.pack(value, 7, 0, 268435455.0, 100)
    assert velmor.unpack(packed, 1, 0) == (value, len(packed))
    with pytest.raises(ValueError, match=r"^\[UNPARSED\]"):
        velmor.unpack(packed, 0, 0)  # the header byte 7 is an int


@pytest.mark.parametrize("buffer", [b"\x00\x09", bytearray(b"\x00\x09"), [0, 9]])
def test_buffer_kinds(buffer):
    assert velmor.unpack(buffer, 1, 0) == (0, 2)


def released_view():
    m = memoryview(b"\x00\x09")
    m.release()
    return m


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda b: memoryview(b), None),
        (lambda b: memoryview(bytearray(b"\xff" + b + b"\xff"))[1:-1], None),
        (lambda b: memoryview(bytes(x for c in b for x in (c, 0xFF)))[::2], None),
        (lambda b: memoryview(b)[::-1][::-1], None),
        (lambda b: memoryview(b + b"\x00" * (len(b) % 2)).cast("H"),
         (OverflowError, "out of range integral type conversion attempted")),
        (lambda b: memoryview(b).cast("c"), (TypeError, "'bytes' object cannot be interpreted as an integer")),
        (lambda b: memoryview(b[: len(b) // 2 * 2]).cast("B", (2, len(b) // 2)),
         (NotImplementedError, "multi-dimensional sub-views are not implemented")),
        (lambda b: memoryview(b[:1]).cast("B", ()), (TypeError, "invalid indexing of 0-dim memory")),
        (lambda b: released_view(), (ValueError, "operation forbidden on released memoryview object")),
    ],
)
def test_memoryviews_read_as_their_items(make, expected):
    stream = velmor.pack({"k": [1, "x" * 300, 2.5, b"\x80\xff"]}, 1, 0, 268435455.0, 100)
    buf = make(stream)
    if expected is None:
        assert velmor.unpack(buf, 1, 0) == velmor.unpack(stream, 1, 0)
        assert velmor.explains(buf, 1, 0) == velmor.explains(stream, 1, 0)
        return
    # The refusal of iterating the view item by item.
    kind, text = expected
    with pytest.raises(kind) as info:
        velmor.unpack(buf, 1, 0)
    assert type(info.value) is kind and str(info.value) == text


# --- messages ------------------------------------------------------------------

@pytest.mark.parametrize(
    "stream, offset, max_depth, message",
    [
        ("", 0, 0, "[DATA] Data corrupted at offset 0"),
        ("00 00 00", 10, 0, "[DATA] Data corrupted at offset 10"),
        ("00 00", 0, 0, "[UNPARSED] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, "
                        "total data length 2\n"),
        ("4F", 0, 0, "[TAG] Unknown tag 79"),
        ("50", 0, 0, "[TAG] Unknown tag 80"),
        ("5B", 0, 0, "[TAG] Unknown tag 91"),
        ("FF", 0, 0, "[TAG] Unknown tag 255"),
        ("51 09", 0, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
        ("51", 0, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
        ("51", 0, 0, "[DATA] Data corrupted at offset 1"),
        ("51 51 3D", 0, 2, "[DEPTH] Nesting depth exceeded maximum of 2"),
        ("0A", 0, 0, "[END] Nothing to read at offset: 1"),
        ("0A 80", 0, 0, "[END] Nothing to read at offset: 2"),
        ("0A FF FF FF FF FF FF FF FF FF 81", 0, 0, "[END] Int is too long or data corrupted, offset: 11"),
        ("0E", 0, 0, "[END] Nothing to read at offset: 1"),
        ("0C 00 00 00 00 00 00 00", 0, 0, "[FLOAT] Not enough bytes, need 8, but have only 7 bytes left at offset 1"),
        ("0C", 0, 0, "[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 1"),
        ("13 05 01 02 03 04", 0, 0, "[BYTES] Not enough bytes, need 5, but have only 4 bytes left at offset 2"),
        ("2D 61 62 63", 0, 0, "[STRING] Not enough bytes, need 5, but have only 3 bytes left"),
        ("0D 04 61 62 63", 0, 0, "[STRING] Not enough bytes, need 4, but have only 3 bytes left at offset 2"),
        ("0D FF FF FF FF FF FF FF FF FF 01 61", 0, 0,
         "[STRING] Not enough bytes, need 18446744073709551615, but have only 1 bytes left at offset 11"),
        ("28 05 78", 0, 0, "[STRING] Not enough bytes, need 5, but have only 1 bytes left at offset 2"),
        ("27", 0, 0, "[CACHE] No integer cache index at offset 1"),
        ("26", 0, 0, "[CACHE] No float cache index at offset 1"),
        ("25", 0, 0, "[CACHE] No string cache index at offset 1"),
        ("27 00", 0, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
        ("26 00", 0, 0, "[CACHE] Unexpected float cache fail: nothing at index 0"),
        ("25 00", 0, 0, "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ("52 0A AC 02 27 00", 0, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
        ("1B 0A AC 02", 0, 0, "Unexpected type while parsing DateTime, expected Float"),
        ("1B", 0, 0, "[DATA] Data corrupted at offset 1"),
        ("1C 15 0F 29 61", 0, 0, "Unexpected type while parsing DateTime, expected Int"),
        ("1D 15 0F 3D", 0, 0, "Unexpected type while parsing DateTimeIana, expected String"),
        ("1C 15 0F", 0, 0, "[DATA] Data corrupted at offset 3"),
        ("53 3D 3D", 0, 0, "[DATA] Data corrupted at offset 3"),
        ("11 01 29 61", 0, 0, "[DATA] Data corrupted at offset 4"),
        # magnitudes beyond the signed 64-bit range
        ("0A 80 80 80 80 80 80 80 80 80 01", 0, 0, "[INT] Integer is out of bounds: 9223372036854775808 at offset 0"),
        ("51 0B 81 80 80 80 80 80 80 80 80 01", 0, 0,
         "[INT] Integer is out of bounds: -9223372036854775809 at offset 1"),
        ("0A FF FF FF FF FF FF FF FF 7F", 0, 0, None),
    ],
)
def test_error_messages(stream, offset, max_depth, message):
    data = h(stream)
    if message is None:
        unpack0(data)
        return
    with pytest.raises(ValueError) as info:
        velmor.unpack(data, offset, max_depth)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "item, message",
    [
        ("0A 80 80 80 80 80 80 80 80 80 01", "[INT] Integer is out of bounds: 9223372036854775808 at offset {}"),
        ("0B 81 80 80 80 80 80 80 80 80 01", "[INT] Integer is out of bounds: -9223372036854775809 at offset {}"),
        ("0A FF FF FF FF FF FF FF FF FF 81", "[END] Int is too long or data corrupted, offset: {}"),
        ("15 FF FF FF FF FF FF FF FF FF 81", "[END] Int is too long or data corrupted, offset: {}"),
        ("0A 80", "[END] Nothing to read at offset: {}"),
        ("23 80", "[END] Nothing to read at offset: {}"),
    ],
)
def test_number_items_fail_as_top_level_values(item, message):
    # Inside a list, as a dict's value, and alone: the same text, at the
    # item's own offsets.
    body = h(item)
    for prefix in (b"", b"\x51", b"\x52\x3d", b"\x11\x01\x29\x61"):
        data = prefix + body
        if "Nothing" in message:
            want = message.format(len(data))
        elif "too long" in message:
            want = message.format(len(prefix) + 11)
        else:
            want = message.format(len(prefix))
        with pytest.raises(ValueError) as info:
            unpack0(data)
        assert info.value.args == (want,)


def test_number_items_enter_their_caches():
    # An int of at least 16384 and a decimal-form float, read in a list and
    # as a dict's value, are admitted in stream order: integer index 1 is
    # the dict's value, float index 0 the list's 2.25.
    stream = h("54 0A 80 80 01 16 E1 01 11 01 29 61 0B 80 80 02 52 27 01 26 00")
    assert unpack0(stream)[0] == [16384, 2.25, {"a": -32768}, [-32768, 2.25]]


def padded_varint(n, length):
    """n as a varint of exactly `length` bytes (zero groups added at the top)."""
    out = bytearray()
    for i in range(length):
        b = (n >> (7 * i)) & 0x7F
        out.append(b | (0x80 if i + 1 < length else 0))
    assert out[-1] < 0x80 and n >> (7 * length) == 0
    return bytes(out)


# One number item: an int (tags 10 and 11) or a decimal-form float (tags
# 20..26 and 30..36), its varint one to ten bytes long, minimal or not.
number_items = st.one_of(
    st.tuples(st.sampled_from([10, 11]), st.integers(0, 2**63 - 1), st.integers(0, 9)),
    st.tuples(st.just(11), st.just(2**63), st.integers(0, 1)),
    st.tuples(st.sampled_from([*range(20, 27), *range(30, 37)]), st.integers(0, 2**63 - 1), st.integers(0, 9)),
)


def number_item(tag, m, extra):
    length = min(10, max(1, (m.bit_length() + 6) // 7) + extra)
    payload = bytes([tag]) + padded_varint(m, length)
    if tag == 10:
        return payload, m
    if tag == 11:
        return payload, -m
    k = tag - 20 if tag < 30 else tag - 30
    x = float(m) if k == 0 else float(m) / float(10**k)
    return payload, x if tag < 30 else -x


@settings(max_examples=300, deadline=None)
@given(st.lists(number_items, max_size=12))
def test_number_items_of_every_varint_length(items):
    # Items near the end of the input have fewer than ten bytes after them:
    # every length must read alike there and further in, and a cut anywhere
    # fails at the end of the input, on the item or on its varint.
    parts = [number_item(*item) for item in items]
    body = b"".join(p for p, _ in parts)
    data = b"\x0e" + varint(len(parts)) + body
    assert unpack0(data)[0] == [v for _, v in parts]
    pairs = b"".join(bytes([61 + i]) + p for i, (p, _) in enumerate(parts))
    assert unpack0(b"\x11" + varint(len(parts)) + pairs)[0] == {i + 1: v for i, (_, v) in enumerate(parts)}
    starts = {len(data) - len(body) + sum(len(p) for p, _ in parts[:i]) for i in range(len(parts))}
    for cut in range(len(data) - len(body), len(data)):
        with pytest.raises(ValueError) as info:
            unpack0(data[:cut])
        if cut in starts:
            assert info.value.args == (f"[DATA] Data corrupted at offset {cut}",)
        else:
            assert info.value.args == (f"[END] Nothing to read at offset: {cut}",)


@pytest.mark.parametrize("kind, tag", [("string", "25"), ("float", "26"), ("integer", "27")])
def test_index_255_never_names_an_entry(kind, tag):
    # Fill every cache completely first: 255 admitted values of each kind.
    items = []
    for i in range(255):
        s = f"s{i:03d}".encode()
        items.append(bytes([0x28 + len(s)]) + s)  # short string
        items.append(b"\x0c" + struct.pack(">d", i + 0.5))
        items.append(b"\x0a" + varint(20000 + i))
    body = b"".join(items) + h(tag + " FE") + h(tag + " FF")
    data = b"\x0e" + varint(3 * 255 + 2) + body
    with pytest.raises(ValueError) as info:
        unpack0(data)
    assert str(info.value) == f"[CACHE] Unexpected {kind} cache fail: nothing at index 255"
    got = unpack0(data[:-2].replace(b"\x0e" + varint(3 * 255 + 2), b"\x0e" + varint(3 * 255 + 1), 1))[0]
    assert got[-1] == {"string": "s254", "float": 254.5, "integer": 20254}[kind]


@pytest.mark.parametrize(
    "stream, start, end",
    [
        ("2A C3 28", 0, 1),
        ("2B 61 C3 28", 1, 2),
        ("2B 61 62 C3", 2, 3),  # stops inside a sequence: end is the end of the bytes
        ("2A ED A0", 0, 1),  # a surrogate is not UTF-8
        ("2A FF 61", 0, 1),
        ("2C 61 F0 9F 98", 1, 4),
    ],
)
def test_invalid_utf8(stream, start, end):
    data = h(stream)
    with pytest.raises(UnicodeDecodeError) as info:
        unpack0(data)
    e = info.value
    assert (e.encoding, e.object, e.start, e.end, e.reason) == ("utf-8", data[1:], start, end, "invalid utf-8")


def test_invalid_utf8_inside_compressed_text():
    payload = zng.compress(b"abc\xffdef", 6)
    data = b"\x28" + varint(len(payload)) + payload
    with pytest.raises(UnicodeDecodeError) as info:
        unpack0(data)
    assert (info.value.object, info.value.start, info.value.end) == (b"abc\xffdef", 3, 4)


def test_short_string_fails_on_length_before_utf8():
    with pytest.raises(ValueError, match=r"^\[STRING\]"):
        unpack0(h("2C C3 28"))


# Sequences at the edges of UTF-8's rules; Python's own codec is the oracle.
UTF8_EDGES = [
    "C0 80", "C1 BF", "E0 80 80", "E0 9F BF", "F0 80 80 80", "F0 8F BF BF",  # overlong forms
    "C2 80", "C3 BF", "C4 80", "DF BF", "E0 A0 80", "EF BF BF", "F0 90 80 80",  # the first and last of each width
    "ED 9F BF", "ED A0 80", "ED B0 80", "ED BF BF", "EE 80 80",  # around the surrogates D800-DFFF
    "F4 8F BF BF", "F4 90 80 80", "F5 80 80 80", "F8 88 80 80 80", "FE", "FF",  # around U+10FFFF
    "80", "BF", "C3 28", "C3 C3", "E2 28 A1", "E2 82 28", "F0 28 8C BC", "F0 90 28 BC", "F0 90 8C 28",  # continuation
    "C3", "E2 82", "F0 9F 98",  # cut short by the end of the text
]


def assert_reads_as_python_decodes(raw):
    """A string stream (header byte, tag 13, varint length, the bytes) reads
    as raw.decode('utf-8') gives, or fails where it fails."""
    data = b"\x01\x0d" + varint(len(raw)) + raw
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        with pytest.raises(UnicodeDecodeError) as info:
            velmor.unpack(data, 1, 0)
        got = info.value
        assert (got.object, got.start, got.end, got.reason) == (raw, e.start, e.end, "invalid utf-8")
    else:
        got, end = velmor.unpack(data, 1, 0)
        assert got == expected and end == len(data)
        # The str is built at the narrowest width that holds it. Compared
        # through a repeat, which keeps the width: a one-character str that
        # Python's decoder gives may be a shared singleton of another size.
        assert sys.getsizeof(got * 2) == sys.getsizeof(expected * 2)


@pytest.mark.parametrize("edge", UTF8_EDGES)
def test_utf8_edges_read_as_python_decodes(edge):
    # Alone, after ASCII runs that end on either side of each word the scan
    # reads at once, and followed by more text.
    seq = h(edge)
    for before in (0, 1, 3, 4, 7, 8, 9, 31, 32, 33, 40):
        for after in (b"", b"z", b"z" * 9, "é".encode()):
            assert_reads_as_python_decodes(b"a" * before + seq + after)


utf8_pieces = st.one_of(
    st.binary(max_size=5),
    st.text(max_size=6).map(str.encode),
    st.text(st.characters(max_codepoint=127), max_size=40).map(str.encode),
    st.sampled_from([h(e) for e in UTF8_EDGES]),
)


@settings(max_examples=400, deadline=None)
@given(st.lists(utf8_pieces, max_size=8).map(b"".join))
def test_utf8_reads_as_python_decodes(raw):
    assert_reads_as_python_decodes(raw)


# --- compressed strings --------------------------------------------------------

def compressed(text_bytes):
    payload = zng.compress(text_bytes, 6)
    return b"\x28" + varint(len(payload)) + payload


@pytest.mark.parametrize("text", ["", "a", "héllo wörld " * 40, "x" * 100000])
def test_compressed_text(text):
    data = compressed(text.encode())
    assert unpack0(data) == (text, len(data))


def test_compressed_text_enters_string_cache():
    # Length 0 reads as the empty string and is admitted at index 0.
    data = h("52 28 00 25 00")
    assert unpack0(data)[0] == ["", ""]
    data = b"\x52" + compressed(b"repeated text") + h("25 00")
    assert unpack0(data)[0] == ["repeated text"] * 2


@pytest.mark.parametrize(
    "payload, message",
    [
        (zlib.compress(b"hello") + b"!", "failed to write whole buffer"),
        (b"not zlib data", "corrupt deflate stream"),
        (zlib.compress(b"hello")[:-4] + b"\x00\x00\x00\x00", "corrupt deflate stream"),  # wrong trailer
        (b"\x78\xbb\x00\x00\x00\x01", "corrupt deflate stream"),  # asks for a preset dictionary
    ],
)
def test_compressed_errors(payload, message):
    data = b"\x28" + varint(len(payload)) + payload
    with pytest.raises(OSError) as info:
        unpack0(data)
    assert type(info.value) is OSError and info.value.args == (message,)


def test_cut_compressed_stream_gives_prefix():
    text = ("the quick brown fox " * 50).encode()
    full = zlib.compress(text)
    assert unpack0(b"\x28" + varint(len(full) - 1) + full[:-1])[0] == text.decode()
    cut = full[: len(full) // 2]
    got = unpack0(b"\x28" + varint(len(cut)) + cut)[0]
    assert text.decode().startswith(got) and len(got) < len(text)


def compressed_list(payloads):
    items = b"".join(b"\x28" + varint(len(p)) + p for p in payloads)
    return b"\x0e" + varint(len(payloads)) + items


def test_repeated_compressed_texts_read_back_each_time(tmp_path):
    # Streams that repeat, streams of one text at other levels, cut copies
    # of a repeated stream (a prefix of its bytes), and streams that differ
    # only inside: each reads as its own text, also from a file.
    texts = [("record %d " % (i % 7) * 30).encode() for i in range(40)]
    payloads = [zng.compress(t, 6) for t in texts]
    full = zng.compress(b"the same start, another end " * 9 + b"A", 6)
    other = zng.compress(b"the same start, another end " * 9 + b"B", 6)
    payloads += [zng.compress(texts[0], 1), full, full[:-1], full[: len(full) // 2], full, other, other[:-1],
                 zlib.compress(texts[1], 9)]
    data = compressed_list(payloads)
    want = [zng.decompressobj().decompress(p).decode() for p in payloads]
    assert unpack0(data) == (want, len(data))
    path = tmp_path / "s"
    path.write_bytes(data)
    with open(path, "rb") as f:
        assert velmor.unpackf(f.fileno(), 0, 0) == (want, len(data))


def test_repeated_compressed_text_fails_each_time_it_is_bad():
    good = zng.compress("é".encode() * 30, 6)
    bad = zng.compress(b"\xff" * 30, 6)
    with pytest.raises(UnicodeDecodeError):
        unpack0(compressed_list([good, bad, good, bad]))
    assert unpack0(compressed_list([good, good]))[0] == ["é" * 30] * 2


# --- order of failures ---------------------------------------------------------

def test_trailing_bytes_win_over_conversion_errors():
    # A set holding a list cannot convert, but the extra byte is reported first.
    with pytest.raises(ValueError, match=r"^\[UNPARSED\]"):
        unpack0(h("10 01 51 3D 00"))
    with pytest.raises(TypeError):
        unpack0(h("10 01 51 3D"))


def test_decode_errors_win_over_trailing_bytes():
    with pytest.raises(ValueError, match=r"^\[TAG\] Unknown tag 79$"):
        unpack0(h("51 4F 00 00 00"))


def test_depth_is_tested_before_anything_is_read():
    assert unpack0(h("3D"), 1) == (1, 1)
    assert unpack0(h("05"), 1) == ([], 1)
    assert unpack0(h("1C 15 0F 09"), 1)[0].tzinfo is datetime.timezone.utc
    with pytest.raises(ValueError, match=r"^\[DEPTH\] Nesting depth exceeded maximum of 1$"):
        unpack0(h("51 FF"), 1)  # the bad tag of the item is never looked at
    assert unpack0(h("51 05"), 2)[0] == [[]]
    for limit in (0, -1, -(2**31)):
        assert unpack0(h("51 51 51 3D"), limit)[0] == [[[1]]]


# --- conversion ----------------------------------------------------------------

def test_set_and_dict_collapse_equal_items():
    assert unpack0(h("11 02 3D 29 78 3D 29 79"))[0] == {1: "y"}
    got = unpack0(h("11 02 3D 29 78 01 29 79"))[0]
    assert got == {1: "y"} and type(next(iter(got))) is int
    assert unpack0(h("11 01 38 3D 3E 09"))[0] == {(1, 2): 0}


@pytest.mark.parametrize("stream, kind", [("10 01 51 3D", "list"), ("11 01 51 3D 09", "list"),
                                          ("11 01 08 09", "dict"), ("10 02 3D 07", "set")])
def test_unhashable_items_raise_type_error(stream, kind):
    with pytest.raises(TypeError, match=f"unhashable type: '{kind}'"):
        unpack0(h(stream))


# Objects are made while the stream is read, yet a read failure further on,
# or bytes left over, still comes before the failure of making an object.
@pytest.mark.parametrize("stream, error", [
    ("52 11 01 08 09 FF", "[TAG] Unknown tag 255"),
    ("52 11 01 08 09 0E 05", "[DATA] Data corrupted at offset 7"),
    ("52 11 01 08 09 0E", "[END] Nothing to read at offset: 6"),
    ("11 01 08 09 00", "[UNPARSED] Corrupt data, finished at offset 4, but still have 1 bytes unparsed"),
    ("52 10 01 51 3D 2A", "[STRING] Not enough bytes, need 2, but have only 0 bytes left"),
])
def test_read_failures_come_before_conversion_failures(stream, error, tmp_path):
    path = tmp_path / "stream"
    path.write_bytes(h(stream))
    fd = os.open(path, os.O_RDONLY)
    try:
        for read in (lambda: unpack0(h(stream)), lambda: velmor.unpackf(fd, 0, 0)):
            with pytest.raises(ValueError) as e:
                read()
            assert str(e.value).startswith(error)
    finally:
        os.close(fd)


def offset_datetime(ts, seconds):
    stream = b"\x1c\x0c" + struct.pack(">d", ts)
    stream += (b"\x0a" + varint(seconds)) if seconds > 0 else (b"\x0b" + varint(-seconds)) if seconds else b"\x09"
    return unpack0(stream)[0]


def test_a_failed_import_of_the_datetime_api():
    # Reading a datetime raises the import's own exception (a signal
    # handler's, when one raises meanwhile); the encoder's type tests cannot
    # fail, so there it ends the call with InternalError.
    r = helpers.run_child("""
        import struct, sys
        sys.modules["datetime"] = None
        import velmor
        stream = b"\\x1c\\x0c" + struct.pack(">d", 0.0) + b"\\x09"
        try:
            velmor.unpack(stream, 0, 0)
        except ImportError:
            print("ImportError")
        try:
            velmor.pack(frozenset(), 1, 0, 0.0, 0)
        except BaseException as e:
            print(type(e).__name__, str(e).split(":")[0])
        """)
    assert r.stdout.splitlines() == ["ImportError", "InternalError failed to import `datetime` C API"]


def test_the_import_of_the_datetime_api_fails_once():
    # The first datetime a process reads imports the datetime module; when
    # that import fails once (as when a signal handler raises in it), the
    # call raises the interpreter's ImportError, and the next call imports it.
    r = helpers.run_child("""
        import struct, sys
        import velmor
        class FailOnce:
            failed = False
            def find_spec(self, name, path=None, target=None):
                if name == "datetime" and not FailOnce.failed:
                    FailOnce.failed = True
                    raise RuntimeError("not now")
                return None
        sys.meta_path.insert(0, FailOnce())
        stream = b"\\x52\\x1c\\x0c" + struct.pack(">d", 0.0) + b"\\x09\\x3d"
        for _ in range(2):
            try:
                print(repr(velmor.unpack(stream, 0, 0)[0][0].utcoffset()))
            except ImportError:
                print("ImportError")
        """)
    assert r.stdout.splitlines() == ["ImportError", "datetime.timedelta(0)"]


def test_datetime_offsets():
    got = offset_datetime(0.0, -18000)
    assert got == datetime.datetime(1969, 12, 31, 19, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))
    assert got.utcoffset() == datetime.timedelta(hours=-5)
    assert offset_datetime(0.0, 0).tzinfo is datetime.timezone.utc
    # only the low 32 bits of the offset count
    assert offset_datetime(0.0, 2**32 + 3600).utcoffset() == datetime.timedelta(hours=1)
    for bad in (86400, -86400, 100000):
        with pytest.raises(ValueError):
            offset_datetime(0.0, bad)


FROMTIMESTAMP_CHECK = r"""
import datetime, random, struct, sys, time, zoneinfo
import velmor
from helpers import varint
time.tzset()
rnd = random.Random(3)
stamps = [0.0, 1e-7, 5e-7, -5e-7, 0.9999995, 1.5e-6, 2.5e-6, 1234567890.1234565, -1e9 - 0.5e-6,
          -62135596800.0 + 86400 * 2, 253402300799.0 - 86400 * 2, -62135596800.0, 253402300799.9999995,
          253402300800.0, 1e300, float("nan"), float("inf"), float("-inf"), 5e-324]
for year in (1969, 2021, 9999):
    base = datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp() if year < 9999 else 2.5e11
    # Every hour of the year and some seconds around each: DST changes and folds.
    for h in range(0, 366 * 24):
        t = base + h * 3600
        stamps += [t - 0.5, t + rnd.uniform(0, 3600)]
offsets = [0, 3600, -18000, 19800, 86399, -86399, 86400]
keys = ["UTC", "America/New_York", "Europe/Dublin", "Australia/Lord_Howe", "Asia/Kathmandu"]
bad = 0
for i, ts in enumerate(stamps):
    f = b"\x0c" + struct.pack(">d", ts)
    off = offsets[i % len(offsets)]
    tail = (b"\x0a" if off >= 0 else b"\x0b") + varint(abs(off))
    key = keys[i % len(keys)]
    named = b"\x1d" + f + b"\x0d" + varint(len(key)) + key.encode()
    for stream, tz in ((b"\x1b" + f, None), (b"\x1c" + f + tail, off), (named, key)):
        try:
            zone = (None if tz is None else zoneinfo.ZoneInfo(tz) if type(tz) is str
                    else datetime.timezone(datetime.timedelta(seconds=tz)))
            want = datetime.datetime.fromtimestamp(ts, zone)
            want = (repr(want), want.fold)
        except Exception as e:
            want = (type(e), str(e))
        try:
            got, _ = velmor.unpack(stream, 0, 0)
            got = (repr(got), got.fold)
        except Exception as e:
            got = (type(e), str(e))
        if got != want:
            bad += 1
            print(ts, tz, got, want)
print("checked", len(stamps), "bad", bad)
sys.exit(1 if bad else 0)
"""


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Europe/Dublin", "Australia/Lord_Howe", "Asia/Kathmandu"])
def test_datetimes_match_fromtimestamp_in_any_local_zone(zone):
    # Naive datetimes are local time: folds and gaps of the zone's changes,
    # fractions at microsecond halves, and the ends of the calendar read as
    # the interpreter's fromtimestamp gives them, errors included; so do
    # those in named zones.
    helpers.run_child(FROMTIMESTAMP_CHECK, env={"TZ": zone})


def test_datetime_naive_and_zone():
    assert unpack0(h("1B 03"))[0] == datetime.datetime.fromtimestamp(0.0)
    got = unpack0(h("1D 03 2B") + b"UTC")[0]
    assert got == datetime.datetime(1970, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))
    assert got.tzinfo is zoneinfo.ZoneInfo("UTC")
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        unpack0(h("1D 03 34") + b"Nowhere/City")
    with pytest.raises(ValueError):
        unpack0(h("1B 0C 7F F8 00 00 00 00 00 00"))  # NaN timestamp


def test_datetime_items_use_the_caches():
    # the second timestamp is float index 0; the zone key string index 0
    stream = h("52 1D 0C 41 D2 00 00 00 00 00 00 2C") + b"Asia" + h("1D 26 00 25 00")
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        unpack0(stream)
    stream = h("52 1D 0C 41 D2 00 00 00 00 00 00 2B") + b"UTC" + h("1D 26 00 25 00")
    a, b = unpack0(stream)[0]
    assert a == b and a.tzinfo is b.tzinfo


def test_dict_key_and_value_share_a_cache_entry():
    key = "k" * 20
    data = b"\x11\x01\x0d" + varint(20) + key.encode() + h("25 00")
    assert unpack0(data)[0] == {key: key}


def test_same_value_offered_twice_takes_two_indices():
    # 20000 twice as literals: indices 0 and 1 both hold it
    data = h("54 0A A0 9C 01 0A A0 9C 01 27 00 27 01")
    assert unpack0(data)[0] == [20000] * 4
    with pytest.raises(ValueError, match="nothing at index 2"):
        unpack0(h("53 0A A0 9C 01 0A A0 9C 01 27 02"))


# --- bounds: nesting, counts, lengths --------------------------------------------

@pytest.mark.parametrize("unit", [b"\x51", b"\x0e\x01", b"\x38\x09", b"\x11\x01\x09", b"\x10\x01", b"\x1b"])
def test_deep_nesting_is_refused_not_a_crash(unit):
    data = unit * 200000 + b"\x09"
    with pytest.raises(RecursionError, match="maximum nesting depth"):
        unpack0(data)
    # A depth limit below the bound reports depth first.
    if unit != b"\x1b":
        with pytest.raises(ValueError, match=r"^\[DEPTH\] Nesting depth exceeded maximum of 100$"):
            unpack0(data, 100)


def test_nesting_below_the_bound_reads_back():
    data = b"\x51" * 3000 + b"\x09"
    value = unpack0(data)[0]
    for _ in range(3000):
        value = value[0]
    assert value == 0


def test_datetime_chain_with_depth_limit_still_bounded():
    # datetime items add no depth, so only the nesting bound stops a chain
    with pytest.raises(RecursionError):
        unpack0(b"\x1b" * 100000 + b"\x03", 1)


@pytest.mark.parametrize("tag", ["0E", "0F", "10", "11"])
def test_huge_counts_fail_at_the_first_missing_item(tag):
    data = h(tag + " FF FF FF FF FF FF FF FF 7F 3D 3D 3D")
    with pytest.raises(ValueError) as info:
        unpack0(data)
    assert str(info.value) == f"[DATA] Data corrupted at offset {len(data)}"


def test_huge_count_reports_an_item_error_first():
    data = h("0E FF FF FF FF 0F 3D 3D FF")
    with pytest.raises(ValueError, match=r"^\[TAG\] Unknown tag 255$"):
        unpack0(data)


# --- decode_varint -------------------------------------------------------------

@pytest.mark.parametrize(
    "data, offset, result",
    [
        ("00", 0, (0, 1)),
        ("7F", 0, (127, 1)),
        ("80 01", 0, (128, 2)),
        ("AC 02", 0, (300, 2)),
        ("00 AC 02", 1, (300, 2)),
        ("80 00", 0, (0, 2)),
        ("FF FF FF FF FF FF FF FF FF 01", 0, (2**64 - 1, 10)),
        ("FF FF FF FF FF FF FF FF FF 7F", 0, (2**64 - 1, 10)),
        ("80 80 80 80 80 80 80 80 80 7E", 0, (0, 10)),
    ],
)
def test_decode_varint(data, offset, result):
    assert velmor.decode_varint(h(data), offset) == result


@pytest.mark.parametrize(
    "data, offset, message",
    [
        ("FF FF FF FF FF FF FF FF FF 81", 0, "[END] Int is too long or data corrupted, offset: 10"),
        ("80", 0, "[END] Nothing to read at offset: 1"),
        ("", 0, "[END] Nothing to read at offset: 0"),
        ("01 02 03", 5, "[END] Nothing to read at offset: 5"),
        ("FF FF FF", 1, "[END] Nothing to read at offset: 3"),
    ],
)
def test_decode_varint_errors(data, offset, message):
    with pytest.raises(ValueError) as info:
        velmor.decode_varint(h(data), offset)
    assert info.value.args == (message,)


def test_decode_varint_matches_encode_varint():
    for n in [0, 1, 127, 128, 16383, 16384, 2**32, 2**63, 2**64 - 1]:
        enc = velmor.encode_varint(n)
        assert velmor.decode_varint(b"\x00" + enc + b"\x00", 1) == (n, len(enc))


# --- descriptors -----------------------------------------------------------------

@pytest.fixture
def stream_file(tmp_path):
    """A file holding 00 3D, opened for reading, positioned at 1."""
    path = tmp_path / "stream.bin"
    path.write_bytes(h("00 3D"))
    fd = os.open(path, os.O_RDONLY)
    os.lseek(fd, 1, os.SEEK_SET)
    yield fd, path
    try:
        os.close(fd)
    except OSError:
        pass


def test_unpackf_leaves_descriptor_alone(stream_file):
    fd, _ = stream_file
    assert velmor.unpackf(fd, 1, 0) == (1, 2)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 1
    os.fstat(fd)  # still open
    assert velmor.unpackf(2**32 + fd, 1, 0) == (1, 2)
    with pytest.raises(ValueError, match=r"^\[UNPARSED\]"):
        velmor.unpackf(fd, 0, 0)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 1


def test_unpackf_empty_file(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(ValueError) as info:
            velmor.unpackf(fd, 0, 0)
        assert str(info.value) == "[DATA] Data corrupted at offset 0"
    finally:
        os.close(fd)


@pytest.mark.parametrize("fd", [-1, 4294967295])
def test_unpackf_minus_one(fd):
    with raises_internal("fd != -1"):
        velmor.unpackf(fd, 0, 0)


def test_unpackf_os_errors(tmp_path):
    path = tmp_path / "w"
    path.write_bytes(b"\x00\x09")
    wfd = os.open(path, os.O_WRONLY)
    try:
        with pytest.raises(PermissionError) as info:
            velmor.unpackf(wfd, 0, 0)
        assert info.value.args == (f"{os.strerror(13)} (os error 13)",)
    finally:
        os.close(wfd)
    rfd = os.open(path, os.O_RDONLY)
    os.close(rfd)
    with pytest.raises(OSError) as info:
        velmor.unpackf(rfd, 0, 0)
    assert info.value.args == (f"{os.strerror(9)} (os error 9)",)


def test_unpackf_reads_whole_values(tmp_path):
    value = {"a": [1, 2.5, None, b"x", "t" * 300], "b": ("x", "x"), "when": datetime.datetime(2020, 5, 17, 10, 30)}
    packed = velmor.pack(value, 3, 0, 268435455.0, 100)
    path = tmp_path / "v"
    path.write_bytes(packed)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert velmor.unpackf(fd, 1, 0) == (value, len(packed))
    finally:
        os.close(fd)


# --- texts of every width ----------------------------------------------------------

TEXTS = ["plain ascii", "é", "café au lait", "ÿ" * 20, "Ā", "naïve ĀāĂ", "日本語のテキスト", "mixé 日本 ok",
         "😀", "a😀b", "ÿ😀", "\x00\x7f\x80", "\u07ff\u0800\uffff\U00010000\U0010ffff"]


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("string_limit", [0, 16])
def test_texts_of_every_width(text, string_limit):
    # literal, cache reference, dict key (shared key object) and compressed forms
    value = [text, text, {text: text}, {text: 1}, text * 20]
    got = velmor.unpack(velmor.pack(value, 1, 0, 0.0, string_limit), 1, 0)[0]
    assert got == value
    for s in (got[0], got[1], next(iter(got[2])), next(iter(got[3])), got[4]):
        assert hash(s) == hash(s.encode().decode())  # the canonical form
    assert got[3][text] == 1 and got[2][text.encode().decode()] == text


# --- the pass that builds while it reads agrees with the tree pass ---------------

def walk(x, ids, out):
    """Every value of x in order, each str also by which object it is."""
    if type(x) is str:
        out.append(("str", x, ids.setdefault(id(x), len(ids))))
    elif type(x) in (list, tuple):
        out.append((type(x).__name__, len(x)))
        for item in x:
            walk(item, ids, out)
    elif type(x) is dict:
        out.append(("dict", len(x)))
        for k, v in x.items():
            walk(k, ids, out)
            walk(v, ids, out)
    elif type(x) is datetime.datetime and type(x.tzinfo) is zoneinfo.ZoneInfo:
        zone = x.tzinfo
        out.append(("zoned", repr(x), x.fold, ids.setdefault(id(zone), len(ids)), ids.setdefault(id(zone.key), len(ids))))
    else:
        out.append((type(x).__name__, repr(x)))
    return out


PARIS = datetime.datetime(2021, 6, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
TOKYO = datetime.datetime(2021, 10, 31, 1, 30, tzinfo=zoneinfo.ZoneInfo("Asia/Tokyo"))
FIXED = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))


@pytest.mark.parametrize("value", [
    PARIS, [PARIS, 1, TOKYO], (1, PARIS), {"a": PARIS, "b": [TOKYO, PARIS]},
    [1, (2, [PARIS, TOKYO, FIXED]), {"k": (PARIS, "Europe/Paris")}, "Europe/Paris", "Asia/Tokyo"],
    [{"id": i, "at": PARIS if i % 3 else FIXED} for i in range(30)],
    # where the datetime is hashed: left to the tree pass
    {PARIS: 1}, {PARIS, 2}, {(1, (TOKYO,)): [PARIS]}, [{(1, (2, (PARIS,)))}, PARIS],
], ids=repr)
@pytest.mark.parametrize("float_limit", [268435455.0, 0.0])
def test_zoned_datetimes_built_as_the_tree_pass_makes_them(value, float_limit):
    # Values, types, which zone and key objects are shared, zones and keys
    # first made in the call included.
    def outcome(last):
        zoneinfo.ZoneInfo.clear_cache()
        got = velmor.unpack(velmor.pack([value, last], 1, 0, float_limit, 100), 1, 0)[0][0]
        assert got == value
        return walk(got, {}, [])

    assert outcome(None) == outcome({datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))})


def zoned(key, ts="15 0F"):
    """A datetime in the zone `key` (timestamp 1.5 unless told)."""
    return h("1D " + ts) + bytes([40 + len(key)]) + key.encode()


NAN = "0C 7F F8 00 00 00 00 00 00"
NOT_FOUND = "'No time zone found with key Nowhere/City'"


@pytest.mark.parametrize("stream, want", [
    # a later pair with an equal key replaces the value, zoned or not
    (h("11 02 29 6B") + zoned("UTC") + h("29 6B 3D"), {"k": 1}),
    (h("11 02 29 6B 3D 29 6B") + zoned("UTC"), {"k": datetime.datetime.fromtimestamp(1.5, zoneinfo.ZoneInfo("UTC"))}),
    (h("11 02 3D") + zoned("Asia/Tokyo") + h("01") + zoned("UTC"),
     {1: datetime.datetime.fromtimestamp(1.5, zoneinfo.ZoneInfo("UTC"))}),
    # zones are made in stream order; the first failure is the call's
    (h("11 02 29 6B") + zoned("Nowhere/City") + h("29 6B 3D"), (zoneinfo.ZoneInfoNotFoundError, NOT_FOUND)),
    (h("53") + zoned("UTC") + zoned("Nowhere/City") + zoned("Also/Nowhere"), (zoneinfo.ZoneInfoNotFoundError, NOT_FOUND)),
    (h("52") + zoned("Nowhere/City") + zoned("UTC", NAN), (zoneinfo.ZoneInfoNotFoundError, NOT_FOUND)),
    (h("52") + zoned("UTC", NAN) + zoned("Nowhere/City"), (ValueError, "Invalid value NaN (not a number)")),
    (h("52 1B " + NAN) + zoned("Nowhere/City"), (ValueError, "Invalid value NaN (not a number)")),
    (h("52") + zoned("Nowhere/City") + h("10 01 05"), (zoneinfo.ZoneInfoNotFoundError, NOT_FOUND)),
    (h("52 10 01 05") + zoned("Nowhere/City"), (TypeError, "unhashable type: 'list'")),
    (h("11 01") + zoned("Nowhere/City") + h("00"), (zoneinfo.ZoneInfoNotFoundError, NOT_FOUND)),
    # no zone is made before the whole stream is read and checked
    (h("52") + zoned("Nowhere/City") + h("FF"), (ValueError, "[TAG] Unknown tag 255")),
    (h("52 FF") + zoned("Nowhere/City"), (ValueError, "[TAG] Unknown tag 255")),
    ((h("52") + zoned("Nowhere/City") + zoned("UTC"))[:-2], (ValueError, "[STRING] Not enough bytes, need 3, but have only 1 bytes left")),
    (h("51") + zoned("Nowhere/City") + h("00"),
     (ValueError, "[UNPARSED] Corrupt data, finished at offset 17, but still have 1 bytes unparsed, total data length 18\n")),
    (h("51") + zoned("UTC") + h("00"),
     (ValueError, "[UNPARSED] Corrupt data, finished at offset 8, but still have 1 bytes unparsed, total data length 9\n")),
], ids=lambda x: x.hex() if isinstance(x, bytes) else "")
def test_zoned_datetimes_in_stream_order(stream, want, tmp_path):
    path = tmp_path / "s"
    path.write_bytes(stream)
    with open(path, "rb") as f:
        for read in (lambda: unpack0(stream), lambda: velmor.unpackf(f.fileno(), 0, 0)):
            if isinstance(want, tuple):
                with pytest.raises(want[0]) as info:
                    read()
                assert type(info.value) is want[0] and str(info.value) == want[1]
            else:
                assert read() == (want, len(stream))


# While zones are looked up, Python code runs with the collector on. Each
# hook below looks through the collector for the containers of the value
# being read.
ZONE_HOOKS = {
    "replaced ZoneInfo": """
        real = zoneinfo.ZoneInfo
        def spy(key):
            look()
            return real(key)
        zoneinfo.ZoneInfo = spy
        """,
    "gc callback": """
        real = zoneinfo.ZoneInfo
        gc.callbacks.append(lambda phase, info: look())
        def spy(key):
            gc.collect()
            return real(key)
        zoneinfo.ZoneInfo = spy
        """,
    "tzinfo method": """
        real = zoneinfo.ZoneInfo
        class Zone(datetime.tzinfo):
            def __init__(self, key):
                self.zone = real(key)
            def utcoffset(self, dt):
                return self.zone.utcoffset(dt.replace(tzinfo=None))
            def dst(self, dt):
                return self.zone.dst(dt.replace(tzinfo=None))
            def fromutc(self, dt):
                look()
                return (dt.replace(tzinfo=None) + self.utcoffset(dt.replace(tzinfo=None))).replace(tzinfo=self)
        zoneinfo.ZoneInfo = Zone
        """,
}


@pytest.mark.parametrize("walk", ["0", "1"], ids=["building", "tree"])
@pytest.mark.parametrize("hook", sorted(ZONE_HOOKS))
def test_zone_look_ups_reach_no_unfinished_container(hook, walk):
    # Lists, a tuple and a dict holding zoned datetimes, at two depths. The
    # building walk keeps each of them out of the collector's sight until
    # its datetimes are in it; the tree walk makes each datetime in its
    # place, so what can be found is finished. No place-holder is ever seen,
    # nor left in the value.
    code = """
        import gc, os, zoneinfo, datetime, velmor
        found, armed = [], True
        def look():
            end = int("987654321")  # a marker held by no container but the value's
            for o in gc.get_objects() if armed else ():
                items = list(o.values()) if type(o) is dict else o
                if type(o) in (list, tuple, dict) and end in items:
                    found.append((type(o).__name__, [type(x).__name__ for x in items]))
        def value():
            z = [datetime.datetime(2021, 6, 1, 12, 30, tzinfo=zoneinfo.ZoneInfo(k)) for k in ("UTC", "Europe/Paris")]
            end = int("987654321")
            return [[z[0], end], (z[1], end), {"k": z[0], "m": end, "l": [1]}, [[z[1], end]],
                    {(1, 2): z[0], "m": end, (3, 4): z[1]}, end]
        stream = velmor.pack(value(), 1, 0, 0.0, 0)
        """ + ZONE_HOOKS[hook] + """
        got = velmor.unpack(stream, 1, 0)[0]
        armed = False
        print(found)
        print(got == value(), [type(x).__name__ for x in got])
        # (a collection may untrack a tuple of atoms, as it would any)
        print(gc.is_tracked(got), gc.is_tracked(got[0]), gc.is_tracked(got[3]), gc.is_tracked(got[3][0]))
    """
    out = helpers.run_child(code, env={"VELMOR_TEST_TREE_WALK": walk}).stdout.split("\n")
    assert out[1:3] == ["True ['list', 'tuple', 'dict', 'list', 'dict', 'int']", "True True True True"], out
    found = eval(out[0])
    assert all("float" not in items for _, items in found), found
    if walk == "0":
        assert found == []


# The interpreter never lets the collector see its shared empty tuple (one
# for all interpreters from 3.12 on); reading one must leave it so.
EMPTY_TUPLES = {
    "empty tag": "velmor.pack((), 1, 0, 0.0, 0)",
    "counted": "bytes.fromhex('010f00')",
    "in a list": "velmor.pack([(), [()], {1: ()}], 1, 0, 0.0, 0)",
}


@pytest.mark.parametrize("walk", ["0", "1"], ids=["building", "tree"])
@pytest.mark.parametrize("stream", sorted(EMPTY_TUPLES))
def test_empty_tuple_stays_out_of_the_collector(stream, walk):
    code = f"""
        import gc, velmor
        stream = {EMPTY_TUPLES[stream]}
        got = velmor.unpack(stream, 1, 0)[0]
        print(gc.is_tracked(()), () in (got, *got) if type(got) is list else got == ())
    """
    assert helpers.run_child(code, env={"VELMOR_TEST_TREE_WALK": walk}).stdout == "False True\n"


# A string cache filled with 255 entries: what follows is never admitted.
FULL_STRING_CACHE = h("0E") + varint(256) + b"".join(bytes([40 + 4]) + b"f%03d" % i for i in range(255))


@pytest.mark.parametrize("walk", ["0", "1"], ids=["building", "tree"])
def test_compressed_zone_key(walk, tmp_path):
    # Compressed strings the cache does not take are made into strs as they
    # are read; as a zone's key, it names the zone all the same.
    stream = FULL_STRING_CACHE + h("1D 15 0F") + compressed(b"Europe/Paris")
    path = tmp_path / "s"
    path.write_bytes(stream)
    code = f"""
        import datetime, zoneinfo, velmor
        stream = {stream!r}
        want = datetime.datetime.fromtimestamp(1.5, zoneinfo.ZoneInfo("Europe/Paris"))
        with open({str(path)!r}, "rb") as f:
            for got in (velmor.unpack(stream, 0, 0), velmor.unpackf(f.fileno(), 0, 0)):
                print(got[0][-1] == want, got[0][-1].tzinfo is zoneinfo.ZoneInfo("Europe/Paris"), got[1] == len(stream))
    """
    out = helpers.run_child(code, env={"VELMOR_TEST_TREE_WALK": walk}).stdout.split("\n")
    assert out[:2] == ["True True True"] * 2, out


@pytest.mark.parametrize("text", ["a", "ascii text " * 30, "é" * 200, "ζήτα " * 100, "😀" * 80])
def test_repeated_uncached_compressed_text_is_a_str_of_its_own(text):
    # Each repeat is a str of its own, made as the first one was (a text of
    # one character may be the interpreter's shared str).
    one = compressed(text.encode())
    stream = FULL_STRING_CACHE + one + one
    got = unpack0(stream.replace(h("0E") + varint(256), h("0E") + varint(257), 1))[0][-2:]
    assert got == [text, text]
    assert (got[0] is got[1]) == (len(text) == 1)


# --- malformed input never crashes -----------------------------------------------

SAMPLE = velmor.pack(
    {"a": [1, 2.5, None, b"xyz", "t" * 40, ("x", "x"), {1, 2}], "b": [20000, 20000, -1.25, 1e300],
     "c": "compress me " * 20, "d": datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
     "e": datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), "f": [[[]]], "g": 2**40},
    1, 0, 268435455.0, 50)

EXPECTED_ERRORS = (ValueError, OSError, TypeError, RecursionError, KeyError, OverflowError)


def test_every_truncation_fails_cleanly():
    for n in range(1, len(SAMPLE)):
        with pytest.raises(EXPECTED_ERRORS):
            velmor.unpack(SAMPLE[:n], 1, 0)


def test_every_single_byte_change_is_handled():
    data = bytearray(SAMPLE)
    for i in range(1, len(data)):
        original = data[i]
        for b in (0x00, 0x0E, 0x11, 0x1D, 0x28, 0x7F, 0xFF, original ^ 0x80):
            data[i] = b
            try:
                velmor.unpack(bytes(data), 1, 0)
            except EXPECTED_ERRORS:
                pass
        data[i] = original


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=200), st.integers(0, 3), st.integers(-1, 4))
def test_arbitrary_bytes_are_handled(data, offset, max_depth):
    try:
        value, end = velmor.unpack(data, offset, max_depth)
    except EXPECTED_ERRORS:
        return
    assert end == len(data)
    # The explainer, a walk of its own, reads the same stream to the same end.
    assert velmor.explains(data, offset, max_depth).endswith(f"Parsing stopped at offset {end}\n")
    # A second read finds nothing left behind by the first.
    assert velmor.unpack(data, offset, max_depth)[0] == value or value != value


def same_edged_texts(count, size=1200):
    """`count` texts of one length and one Adler-32 that differ only in the
    middle: +1 -1 -1 +1 over four bytes keeps both of its sums."""
    for k in range(count):
        t = bytearray(b"m" * size)
        for j in range(count.bit_length()):
            if k >> j & 1:
                p = size // 2 + 4 * j
                t[p] += 1
                t[p + 1] -= 1
                t[p + 2] -= 1
                t[p + 3] += 1
        yield bytes(t)


def stored_stream(text):
    c = zlib.compressobj(level=0)
    return c.compress(text) + c.flush()


def test_compressed_texts_alike_but_in_the_middle_cost_no_more_than_others():
    # Stored streams of such texts share their length, their first bytes and
    # their last (the checksum): a memo told apart by those compared each
    # new stream with every earlier one.
    count = 16000
    alike = list(same_edged_texts(count))
    unlike = [t[:-8] + b"%08d" % k for k, t in enumerate(alike)]
    cpu = []
    for texts in (alike, unlike):
        data = compressed_list([stored_stream(t) for t in texts])
        start = time.process_time()
        got = unpack0(data)
        cpu.append(time.process_time() - start)
        assert got == ([t.decode() for t in texts], len(data))
    assert cpu[0] < 4 * cpu[1] + 0.5, cpu
