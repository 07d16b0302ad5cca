"""The explain trace: frame, per-tag lines, readers, caches, containers, and
explain() onto Python file objects."""

import datetime as _dt
import decimal
import io
import math
import os
import re
import struct
import sys
import tempfile
import zlib

import pytest
from hypothesis import example, given, settings, strategies as st

import velmor
import helpers
from helpers import BlockingOnce, Recorder, TextBlockingOnce, WouldBlock, raises_internal, varint

# --- helpers -----------------------------------------------------------------


def lines(trace):
    """The trace's lines; every line ends in exactly one line feed."""
    assert trace.endswith("\n")
    return trace[:-1].split("\n")


def explained(buf, offset=0, max_depth=0):
    return lines(velmor.explains(bytes(buf), offset, max_depth))


def body(buf, offset=0, max_depth=0):
    """The lines after the header."""
    out = explained(buf, offset, max_depth)
    assert out[0] == f"Parsing started at offset {offset}, total length {len(buf)}"
    return out[1:]


def banner(offset, tag, level):
    return f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] [Nesting level {level}]---------------"


def varint_lines(start, nbytes, value, indent=""):
    return (
        [f"{indent}Parsing of a var_int started at offset {start}"]
        + [f"{indent}Var_int parsing, offset {start + i}" for i in range(nbytes)]
        + [f"{indent}Var_int parsed {value}, {nbytes} bytes read"]
    )


def error(text):
    return f"[ERROR] Parsing stopped: {text}"


def float_oracle(x):
    """Float text from Python's repr digits, laid out positionally."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0"
    d = decimal.Decimal(repr(abs(x))).normalize()
    return sign + format(d, "f")


# --- the Python functions ---------------------------------------------------------


def test_signatures_and_keywords():
    assert velmor.explains.__text_signature__ == "(buffer, offset, max_depth)"
    assert velmor.explain.__text_signature__ == "(file_descriptor, py_file, offset, max_depth)"
    assert velmor.explains(max_depth=0, offset=0, buffer=[0]) == velmor.explains(b"\x00", 0, 0)
    assert velmor.explains(bytearray(b"\x00"), 0, 0) == velmor.explains(b"\x00", 0, 0)


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda: velmor.explains({}, 0, 0), TypeError),
        (lambda: velmor.explains(b"", -1, 0), OverflowError),
        (lambda: velmor.explains(b"", 0, 2**31), OverflowError),
        (lambda: velmor.explains(b"", 0), TypeError),
        # All four arguments are converted before py_file is looked at.
        (lambda: velmor.explain("3", object(), 0, 0), TypeError),
        (lambda: velmor.explain(-1, object(), -1, 0), OverflowError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc) as info:
        call()
    assert "write()" not in str(info.value)


def test_dict_buffer_text():
    with pytest.raises(TypeError, match="'dict' object is not an instance of 'Sequence'"):
        velmor.explains({}, 0, 0)


# --- frame -----------------------------------------------------------------------


def test_frame_of_empty_buffer():
    assert explained(b"") == [
        "Parsing started at offset 0, total length 0",
        "No data at offset 0",
        error("No data at offset 0"),
    ]


def test_frame_of_one_byte():
    assert explained(b"\x00") == [
        "Parsing started at offset 0, total length 1",
        banner(0, 0, 1),
        "None object parsed.",
        "Parsing stopped at offset 1",
    ]


def test_frame_reports_trailing_bytes_without_raising():
    assert explained(b"\x00\x00") == [
        "Parsing started at offset 0, total length 2",
        banner(0, 0, 1),
        "None object parsed.",
        "Parsing stopped at offset 1",
        "[ERROR] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, total data length 2",
    ]


@pytest.mark.parametrize("offset", [3, 4, 10, 2**64 - 1])
def test_frame_offset_at_or_beyond_end(offset):
    assert explained(b"\x00\x01\x02", offset) == [
        f"Parsing started at offset {offset}, total length 3",
        f"No data at offset {offset}",
        error(f"No data at offset {offset}"),
    ]


def test_packed_stream_from_offset_0_and_1():
    packed = velmor.pack([1, "ab"], 1, 0, 0.0, 0)
    from0 = explained(packed, 0)
    # The protocol version 1 reads as True, then the rest is left over.
    assert from0[1:4] == [banner(0, 1, 1), "Boolean True parsed.", "Parsing stopped at offset 1"]
    assert from0[4] == (
        f"[ERROR] Corrupt data, finished at offset 1, but still have {len(packed) - 1} bytes unparsed, "
        f"total data length {len(packed)}"
    )
    assert len(from0) == 5
    from1 = explained(packed, 1)
    assert from1[-1] == f"Parsing stopped at offset {len(packed)}"
    assert not any(line.startswith("[ERROR]") for line in from1)


@pytest.mark.parametrize("max_depth", [0, -1, -(2**31)])
def test_non_positive_max_depth_means_no_limit(max_depth):
    deep = bytes([0x51]) * 50 + b"\x00"
    assert explained(deep, 0, max_depth)[-1] == "Parsing stopped at offset 51"


# --- the three failure lines of the dispatch ------------------------------------


def test_depth_failure_line_has_no_banner():
    assert body(b"\x51\x00", max_depth=1) == [
        banner(0, 0x51, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        "Nesting depth 2 exceeded maximum of 1 at offset 1",
        error("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ]


def test_depth_check_comes_before_data_check():
    assert body(b"\x51", max_depth=1)[-2:] == [
        "Nesting depth 2 exceeded maximum of 1 at offset 1",
        error("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ]
    assert body(b"\x51", max_depth=0)[-2:] == ["No data at offset 1", error("No data at offset 1")]


@pytest.mark.parametrize("stream", [b"\x05", b"\x0e\x00", b"\x1b\x03", b"\x09"])
def test_values_without_items_pass_depth_one(stream):
    assert body(stream, max_depth=1)[-1] == f"Parsing stopped at offset {len(stream)}"


@pytest.mark.parametrize("tag", [79, 80, 91, 200, 255])
def test_unknown_tag_shows_banner_then_line(tag):
    assert body(bytes([tag])) == [banner(0, tag, 1), f"Unknown tag {tag}", error(f"Unknown tag {tag}")]


@pytest.mark.parametrize("tag,hexform", [(0, "0x0"), (10, "0xA"), (90, "0x5A"), (255, "0xFF")])
def test_banner_tag_forms(tag, hexform):
    line = body(bytes([tag]) + b"\x00" * 3)[0]
    assert line == f"-------------- [Offset 0] [Tag {tag} / {hexform}] [Nesting level 1]---------------"
    assert line.startswith("-" * 14 + " [Offset ") and line.endswith("]" + "-" * 15)


# --- tags that carry their value -------------------------------------------------

TAG_ONLY = [
    (0, "None object parsed."),
    (1, "Boolean True parsed."),
    (2, "Boolean False parsed."),
    (3, "Float zero 0.0 parsed."),
    (4, "Empty string '' parsed."),
    (5, "Empty list [] parsed."),
    (6, "Empty tuple (,) parsed."),
    (7, "Empty set parsed."),
    (8, "Empty dict parsed."),
    (9, "Integer zero 0 parsed."),
    (18, "Empty bytes b'' parsed."),
]


@pytest.mark.parametrize("tag,line", TAG_ONLY)
def test_tag_only_values(tag, line):
    assert body(bytes([tag])) == [banner(0, tag, 1), line, "Parsing stopped at offset 1"]


OPTIMIZED_INTS = [(60, 1000)] + [(t, t - 60) for t in range(61, 74)] + list(zip(range(74, 79), [15, 20, 24, 50, 100]))


@pytest.mark.parametrize("tag,value", OPTIMIZED_INTS)
def test_optimized_ints(tag, value):
    assert body(bytes([tag])) == [
        banner(0, tag, 1),
        "Optimized int tag found, attempting to parse it",
        f"Integer={value} parsed",
        "Parsing stopped at offset 1",
    ]


# --- integers and the varint reader ------------------------------------------------


def test_positive_and_negative_int_lines():
    assert body(b"\x0a\xac\x02") == [
        banner(0, 10, 1),
        "Positive integer tag found, attempting to parse it",
        *varint_lines(1, 2, 300),
        "Integer=300 parsed, pushing to cache",
        "Parsing stopped at offset 3",
    ]
    # The line shows the magnitude; the value is negative.
    assert body(b"\x0b\xac\x02")[1:-1] == [
        "Negative integer tag found, attempting to parse it",
        *varint_lines(1, 2, 300),
        "Integer=300 parsed, pushing to cache",
    ]


def test_negative_int_is_cached_with_its_sign():
    stream = b"\x52\x0b" + varint(20000) + b"\x27\x00"
    assert "\tRetrieved from integer cache: index=0, value=-20000" in body(stream)


@pytest.mark.parametrize(
    "tag,magnitude,ok",
    [
        (10, 2**63 - 1, True),
        (10, 2**63, False),
        (10, 2**64 - 1, False),
        (11, 2**63, True),
        (11, 2**63 + 1, False),
    ],
)
def test_int_range_mirrors_decoder(tag, magnitude, ok):
    stream = bytes([tag]) + varint(magnitude)
    n = len(stream) - 1
    out = body(stream)
    assert out[2 : 2 + n + 2] == varint_lines(1, n, magnitude)
    if ok:
        assert out[-2:] == [f"Integer={magnitude} parsed, pushing to cache", f"Parsing stopped at offset {n + 1}"]
        value = magnitude if tag == 10 else -magnitude
        assert velmor.unpack(stream, 0, 0) == (value, n + 1)
    else:
        sign = "-" if tag == 11 else ""
        # The varint's line shows what was read; no cache line follows.
        assert out[-2] == f"Var_int parsed {magnitude}, {n} bytes read"
        assert out[-1] == error(f"Integer is out of bounds: {sign}{magnitude} at offset 0")
        with pytest.raises(ValueError):
            velmor.unpack(stream, 0, 0)


def test_varint_runs_off_the_end():
    # At the start of the payload, and inside the varint.
    assert body(b"\x0a")[2:] == [
        "Parsing of a var_int started at offset 1",
        "Var_int parsing, offset 1",
        error("While parsing var_int - no data to read at offset 1"),
    ]
    assert body(b"\x0a\x80\x80")[2:] == [
        "Parsing of a var_int started at offset 1",
        "Var_int parsing, offset 1",
        "Var_int parsing, offset 2",
        "Var_int parsing, offset 3",
        error("While parsing var_int - no data to read at offset 3"),
    ]


@pytest.mark.parametrize(
    "payload,value",
    [
        (b"\x80" * 9 + b"\x01", 2**63),
        (b"\x80" * 9 + b"\x7f", 2**63),  # of the tenth byte only bit 0 counts
        (b"\x80\x00", 0),  # longer than needed
    ],
)
def test_varint_tenth_byte_and_long_forms(payload, value):
    out = body(b"\x0b" + payload)
    assert out[2 : 2 + len(payload) + 2] == varint_lines(1, len(payload), value)


def test_varint_too_long():
    out = body(b"\x0a" + b"\x80" * 10)
    assert out[2:] == [
        "Parsing of a var_int started at offset 1",
        *[f"Var_int parsing, offset {i}" for i in range(1, 11)],
        error("While parsing var_int - int is too long or data corrupted at offset: 11"),
    ]


def test_varint_largest_value_as_a_length():
    out = body(b"\x13" + b"\xff" * 9 + b"\x01" + b"ab")
    assert "Var_int parsed 18446744073709551615, 10 bytes read" in out
    assert out[-1] == error(
        "Not enough bytes, need 18446744073709551615, but have only 2 bytes left at offset 11"
    )


# --- floats ------------------------------------------------------------------------


def test_eight_byte_float():
    assert body(b"\x0c" + struct.pack(">d", 1.5)) == [
        banner(0, 12, 1),
        "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 1",
        "An 8-byte float (1.5) parsed; 8 bytes read",
        "Float=1.5 parsed, pushing to cache",
        "Parsing stopped at offset 9",
    ]


def test_eight_byte_float_short():
    assert body(b"\x0c" + b"\x3f" * 5)[2:] == [
        "Parsing of an 8-byte float started at offset 1",
        error("Not enough bytes, need 8, but have only 5 bytes left at offset 1"),
    ]


@pytest.mark.parametrize(
    "bits,text",
    [(0x7FF8000000000001, "NaN"), (0xFFF8000000000000, "NaN"), (0x7FF0000000000000, "inf"),
     (0xFFF0000000000000, "-inf"), (0x8000000000000000, "-0"), (0x0000000000000001, "0." + "0" * 323 + "5")],
)
def test_eight_byte_float_special_patterns(bits, text):
    out = body(b"\x0c" + bits.to_bytes(8, "big"))
    assert out[3] == f"An 8-byte float ({text}) parsed; 8 bytes read"
    assert out[4] == f"Float={text} parsed, pushing to cache"


@pytest.mark.parametrize(
    "tag,mantissa,line,value",
    [
        (22, 125, "Positive float parsed: 1.25", "1.25"),
        (32, 150, "Negative float parsed: 1.5", "-1.5"),
        (30, 5, "Negative float without decimals parsed: -5", "-5"),
        (30, 0, "Negative float without decimals parsed: -0", "-0"),
        (20, 2**53 + 1, f"Positive float without decimals parsed: {2**53 + 1}", str(2**53)),
        (26, 1000000, "Positive float parsed: 1", "1"),
        (21, 1, "Positive float parsed: 0.1", "0.1"),
    ],
)
def test_optimized_floats(tag, mantissa, line, value):
    payload = varint(mantissa)
    assert body(bytes([tag]) + payload) == [
        banner(0, tag, 1),
        "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 1",
        *varint_lines(1, len(payload), mantissa),
        line,
        f"Float={value} parsed, pushing to cache",
        f"Parsing stopped at offset {1 + len(payload)}",
    ]


def test_optimized_float_without_mantissa():
    assert body(b"\x15")[-1] == error("While parsing var_int - no data to read at offset 1")


def float_bits_strategy():
    return st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.floats(min_value=2.0**53, max_value=1e300),
        st.floats(min_value=0.0, max_value=2.2250738585072014e-308),  # subnormals
        st.integers(0, 2**64 - 1).map(lambda b: struct.unpack(">d", b.to_bytes(8, "big"))[0]),
    )


@settings(max_examples=400, deadline=None)
@given(float_bits_strategy())
@example(5e-324)
@example(2.0**53 + 2)
@example(1e21)
@example(1e22)
@example(0.1 + 0.2)
@example(1e-7)
@example(-0.0)
@example(123456789012345678.0)
@example(1.7976931348623157e308)
def test_float_text_matches_repr_digits(x):
    out = body(b"\x0c" + struct.pack(">d", x))
    text = float_oracle(x)
    assert out[3] == f"An 8-byte float ({text}) parsed; 8 bytes read"
    assert out[4] == f"Float={text} parsed, pushing to cache"


# --- bytes and strings ---------------------------------------------------------------


def test_bytes_lines():
    assert body(b"\x13\x02\xab\xcd") == [
        banner(0, 19, 1),
        "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 1",
        *varint_lines(1, 1, 2),
        "Bytes block expect size 2",
        "Bytes with len=2 parsed",
        "Parsing stopped at offset 4",
    ]
    assert body(b"\x13\x00")[-2:] == ["Bytes with len=0 parsed", "Parsing stopped at offset 2"]


def test_bytes_too_short():
    assert body(b"\x13\x05abcd")[-2:] == [
        "Bytes block expect size 5",
        error("Not enough bytes, need 5, but have only 4 bytes left at offset 2"),
    ]


def test_short_string_lines_and_shortfall():
    assert body(b"\x2b\xc3\xa9!") == [
        banner(0, 0x2B, 1),
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache",
        "Parsing stopped at offset 4",
    ]
    assert body(b"\x2dabc")[2:] == [
        "Parsing of a string started at offset 1",
        "It is an optimized string, no need to parse its size; expected string size is 5",
        error("Not enough bytes, need 5, but have only 3 bytes left"),
    ]


def test_long_string_lines_and_shortfall():
    assert body(b"\x0d\x03abc")[1:] == [
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "Expected integer (string size) at offset 1",
        *varint_lines(1, 1, 3),
        "Expected string size: 3",
        "String with len=3 parsed, pushing to cache",
        "Parsing stopped at offset 5",
    ]
    assert body(b"\x0d\x04abc")[-2:] == [
        "Expected string size: 4",
        error("Not enough bytes, need 4, but have only 3 bytes left at offset 2"),
    ]


def test_compressed_string():
    text = "velmor " * 40
    payload = zlib.compress(text.encode(), 6)
    stream = b"\x28" + varint(len(payload)) + payload
    out = body(stream)
    assert out[-4:] == [
        f"Expected string size: {len(payload)}",
        "It is compressed string, so decompress it...",
        f"String with len={len(text)} parsed, pushing to cache",
        f"Parsing stopped at offset {len(stream)}",
    ]
    assert body(b"\x28\x00")[-3:] == [
        "It is compressed string, so decompress it...",
        "String with len=0 parsed, pushing to cache",
        "Parsing stopped at offset 2",
    ]


@pytest.mark.parametrize(
    "payload,text",
    [
        (b"\x00\x00", "corrupt deflate stream"),
        (zlib.compress(b"abc") + b"!", "failed to write whole buffer"),
    ],
)
def test_compressed_string_failures(payload, text):
    out = body(b"\x28" + varint(len(payload)) + payload)
    assert out[-2:] == ["It is compressed string, so decompress it...", error(text)]


@pytest.mark.parametrize(
    "stream,raw",
    [(b"\x29\xff", b"\xff"), (b"\x2c\x61\x62\xe2\x82", b"ab\xe2\x82"), (b"\x2a\xc3\x28", b"\xc3(")],
)
def test_invalid_utf8_shows_interpreter_text(stream, raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as e:
        # The interpreter's own text, with the reason the readers give.
        expected = str(UnicodeDecodeError("utf-8", raw, e.start, e.end, "invalid utf-8"))
    out = body(stream)
    assert out[-1] == error(expected)
    assert out[-2].startswith("It is an optimized string")


def test_string_with_line_break_breaks_the_trace_line():
    stream = b"\x52\x2bx\ny\x25\x00"
    out = body(stream)
    assert "\tRetrieved from string cache: index=0, value='x" in out
    assert "y'" in out


# --- caches ---------------------------------------------------------------------------


def test_cached_int_reference():
    stream = b"\x52\x0a\x80\x80\x01\x27\x00"
    out = body(stream)
    assert out[-6:] == [
        banner(5, 39, 2),
        "\tInteger cache tag found; expecting a 1-byte cache index at offset 6",
        "\tInteger cache requested index 0",
        "\tRetrieved from integer cache: index=0, value=16384",
        "\tList with 2 elements fully parsed",
        "Parsing stopped at offset 7",
    ]


def test_small_int_is_not_cached():
    out = body(b"\x52\x0a\xac\x02\x27\x00")
    assert out[-3:] == [
        "\tInteger cache tag found; expecting a 1-byte cache index at offset 5",
        "\tInteger cache requested index 0",
        error("Unexpected integer cache failure - no data at index 0"),
    ]


@pytest.mark.parametrize(
    "stream,tail",
    [
        (b"\x27\x00", ["Integer cache tag found; expecting a 1-byte cache index at offset 1",
                       "Integer cache requested index 0",
                       error("Unexpected integer cache failure - no data at index 0")]),
        (b"\x27", ["Integer cache tag found; expecting a 1-byte cache index at offset 1",
                   error("Expect integer cache index, but nothing to read at offset 1")]),
        (b"\x26", ["Float cache tag found; expecting a 1-byte cache index at offset 1",
                   error("Expect float cache index, but nothing to read at offset 1")]),
        (b"\x26\x00", ["Float cache tag found; expecting a 1-byte cache index at offset 1",
                       "Float cache requested index 0",
                       error("Unexpected float cache failure - no data at index 0")]),
        (b"\x25", ["String cache tag found; expecting a 1-byte cache index at offset 1",
                   error("No string cache index at offset 1")]),
        (b"\x25\x00", ["String cache tag found; expecting a 1-byte cache index at offset 1",
                       "String cache requested index 0",
                       error("Unexpected string cache failure - no data at index 0")]),
    ],
)
def test_cache_reader_failures(stream, tail):
    out = body(stream)
    assert out == [banner(0, stream[0], 1)] + tail


def test_float_and_string_cache_hits():
    stream = b"\x54\x15\x19\x26\x00\x2ba'b\x25\x00"
    out = body(stream)
    assert "\tRetrieved from float cache: index=0, value=2.5" in out
    assert "\tRetrieved from string cache: index=0, value='a'b'" in out
    assert out[-1] == f"Parsing stopped at offset {len(stream)}"


def test_index_255_always_misses():
    # 255 distinct admitted floats fill the cache; index 255 is never given out.
    items = b"".join(b"\x0c" + struct.pack(">d", 1.0 + i) for i in range(256))
    stream = b"\x0e" + varint(258) + items + b"\x26\xfe" + b"\x26\xff"
    out = body(stream)
    assert "\tRetrieved from float cache: index=254, value=255" in out
    assert out[-1] == error("Unexpected float cache failure - no data at index 255")


def test_packed_caches_agree_with_the_writer():
    value = ["repeat", "repeat", 123456, 123456, 2.5, 2.5, -20000, -20000]
    packed = velmor.pack(value, 1, 0, 1e9, 0)
    out = body(packed, 1)
    assert "\tRetrieved from string cache: index=0, value='repeat'" in out
    assert "\tRetrieved from integer cache: index=0, value=123456" in out
    assert "\tRetrieved from float cache: index=0, value=2.5" in out
    assert "\tRetrieved from integer cache: index=1, value=-20000" in out
    assert out[-1] == f"Parsing stopped at offset {len(packed)}"


# --- datetimes -------------------------------------------------------------------------


def test_datetime_with_offset():
    assert body(b"\x1c\x03\x09") == [
        banner(0, 28, 1),
        "Datetime with offset tag found. A float (timestamp) is now expected.",
        banner(1, 3, 1),
        "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. An integer (offset) is now expected.",
        banner(2, 9, 1),
        "Integer zero 0 parsed.",
        "Datetime with offset (timestamp=0, offset=0) parsed",
        "Parsing stopped at offset 3",
    ]


def test_datetime_type_failures_have_no_line_of_their_own():
    assert body(b"\x1c\x03\x04")[-3:] == [
        banner(2, 4, 1),
        "Empty string '' parsed.",
        error("Unexpected type while parsing DateTime, expected Int"),
    ]
    assert body(b"\x1d\x03\x09")[-2:] == [
        "Integer zero 0 parsed.",
        error("Unexpected type while parsing DateTimeIana, expected String"),
    ]
    out = body(b"\x1b\x29a")
    assert out[-2:] == ["String with len=1 parsed, pushing to cache",
                        error("Unexpected type while parsing DateTime, expected Float")]


def test_datetime_iana_and_naive():
    assert body(b"\x1d\x03\x04")[-2:] == [
        "Datetime with IANA (timestamp=0, IANA='') parsed",
        "Parsing stopped at offset 3",
    ]
    zone = "Europe/Zürich".encode()
    out = body(b"\x1d\x15\x0f" + bytes([40 + len(zone)]) + zone)
    assert out[-2] == "Datetime with IANA (timestamp=1.5, IANA='Europe/Zürich') parsed"
    assert body(b"\x1b\x15\x0f")[-2] == "Datetime without timezone (timestamp=1.5) parsed"


def test_datetime_items_stay_at_its_depth_and_use_caches():
    # [dt, dt]: the second timestamp is a float cache reference at level 2.
    stream = b"\x52\x1c\x15\x0f\x09\x1c\x26\x00\x09"
    out = body(stream, max_depth=2)
    assert banner(6, 38, 2) in out
    assert "\tRetrieved from float cache: index=0, value=1.5" in out
    assert out.count("\tDatetime with offset (timestamp=1.5, offset=0) parsed") == 2
    assert out[-1] == "Parsing stopped at offset 9"


def test_datetime_timestamp_missing():
    assert body(b"\x1b")[-2:] == ["No data at offset 1", error("No data at offset 1")]


# --- containers --------------------------------------------------------------------------


def test_optimized_list():
    assert body(b"\x51\x0a\xac\x02") == [
        banner(0, 0x51, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        banner(1, 10, 2),
        "\tPositive integer tag found, attempting to parse it",
        *varint_lines(2, 2, 300, "\t"),
        "\tInteger=300 parsed, pushing to cache",
        "\tList with 1 elements fully parsed",
        "Parsing stopped at offset 4",
    ]


def test_counted_list_and_set():
    assert body(b"\x0e\x00")[1:] == [
        "List tag found, attempting to parse it",
        "\tExpect List size, parse int at 1",
        *varint_lines(1, 1, 0, "\t"),
        "\tList expects 0 elements",
        "\tList with 0 elements fully parsed",
        "Parsing stopped at offset 2",
    ]
    assert body(b"\x10\x01\x3d")[1:] == [
        "Set tag found, attempting to parse it",
        "\tExpect Set size, parse int at 1",
        *varint_lines(1, 1, 1, "\t"),
        "\tSet expects 1 elements",
        "\tProcessed Set element 0",
        banner(2, 0x3D, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tSet with 1 elements fully parsed",
        "Parsing stopped at offset 3",
    ]


def tuple_elements(first):
    """The element lines of the tuple (1, 2) whose items start at `first`."""
    return [
        "\tProcessed tuple element 0",
        banner(first, 0x3D, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tProcessed tuple element 1",
        banner(first + 1, 0x3E, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=2 parsed",
        "\tTuple with 2 elements fully parsed",
    ]


def test_tuples():
    assert body(b"\x38\x3d\x3e")[1:] == [
        "Tuple tag found, attempting to parse it",
        "\tIt is optimized tuple, no need to parse its size",
        "\tTuple expects 2 elements",
        *tuple_elements(1),
        "Parsing stopped at offset 3",
    ]
    assert body(b"\x0f\x02\x3d\x3e")[1:] == [
        "Tuple tag found, attempting to parse it",
        "\tExpect tuple size, parse int at 1",
        *varint_lines(1, 1, 2, "\t"),
        "\tTuple expects 2 elements",
        *tuple_elements(2),
        "Parsing stopped at offset 4",
    ]


def test_dict():
    assert body(b"\x11\x01\x29a\x3d")[1:] == [
        "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 1",
        *varint_lines(1, 1, 1, "\t"),
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        banner(2, 0x29, 2),
        "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 3",
        "\tIt is an optimized string, no need to parse its size; expected string size is 1",
        "\tString with len=1 parsed, pushing to cache",
        banner(4, 0x3D, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tDict with 1 elements (pairs) fully parsed",
        "Parsing stopped at offset 5",
    ]


@pytest.mark.parametrize(
    "stream,last",
    [
        (b"\x53\x3d", ["\tProcessed List element 1", "No data at offset 2", error("No data at offset 2")]),
        (b"\x0e", ["\tVar_int parsing, offset 1", error("While parsing var_int - no data to read at offset 1")]),
        (b"\x11\x02\x3d", ["\tInteger=1 parsed", "No data at offset 3", error("No data at offset 3")]),
        (b"\x0e" + b"\xff" * 9 + b"\x01",
         ["\tProcessed List element 0", "No data at offset 11", error("No data at offset 11")]),
    ],
)
def test_container_failures_write_no_closing_line(stream, last):
    out = body(stream)
    assert out[-len(last):] == last
    assert not any("fully parsed" in line for line in out)


def test_indent_caps_at_ten_tabs():
    depth = 14
    stream = bytes([0x51]) * depth + b"\x00"
    out = body(stream)

    def tabs(line):
        return len(line) - len(line.lstrip("\t"))

    for i, line in enumerate(out):
        if line.startswith("-------------- [Offset"):
            level = int(line.split("[Nesting level ")[1].split("]")[0])
            assert tabs(line) == 0
            # The dispatcher's line at the value's level, its reader's one below.
            assert tabs(out[i + 1]) == min(level, 11) - 1
            if out[i + 1].startswith("\t" * tabs(out[i + 1]) + "List tag found"):
                assert tabs(out[i + 2]) == min(level + 1, 11) - 1
    assert banner(depth, 0, depth + 1) in out
    assert "\t" * 10 + "None object parsed." in out
    assert "\t" * 10 + "List with 1 elements fully parsed" in out
    assert "\t" * 11 not in velmor.explains(stream, 0, 0)


# --- bounded walk ---------------------------------------------------------------------------

LIMIT = 4000


@pytest.mark.parametrize(
    "opener,closer,step",
    [
        (b"\x51", b"\x00", 1),
        (b"\x11\x01\x09", b"\x00", 3),
        (b"\x1b", b"\x03", 1),  # a chain of datetimes adds no depth
        (b"\x1c", b"\x03", 1),
    ],
    ids=["list", "dict", "datetime", "datetime-offset"],
)
def test_walk_is_bounded_like_the_decoder(opener, closer, step):
    def make(n):
        tail = b"\x09" * n if opener == b"\x1c" else b""
        return opener * n + closer + tail

    ok = make(LIMIT)
    if opener[0] in (0x1B, 0x1C):
        # A datetime's timestamp cannot be a datetime: the deepest one that
        # fits fails on its type, in the decoder and in the trace alike.
        assert explained(ok)[-1] == error("Unexpected type while parsing DateTime, expected Float")
        with pytest.raises(ValueError, match="expected Float"):
            velmor.unpack(ok, 0, 0)
    else:
        assert explained(ok)[-1] == f"Parsing stopped at offset {len(ok)}"
        velmor.unpack(ok, 0, 0)
    deep = make(LIMIT + 1)
    with pytest.raises(RecursionError):
        velmor.unpack(deep, 0, 0)
    out = explained(deep)
    # The value that would open one level too many shows its banner only.
    assert out[-2] == banner(LIMIT * step, deep[0], 1 if opener[0] in (0x1B, 0x1C) else LIMIT + 1)
    assert out[-1] == error(
        f"maximum nesting depth of {LIMIT} exceeded while explaining the value at offset {LIMIT * step}"
    )


def test_huge_stream_depth_does_not_exhaust_the_stack():
    out = explained(bytes([0x51]) * 1_000_000)
    assert out[-1].startswith("[ERROR] Parsing stopped: maximum nesting depth of 4000")


def test_huge_declared_counts_fail_on_missing_items():
    for stream in (b"\x0e" + varint(2**64 - 1), b"\x11" + varint(2**62) + b"\x09", b"\x10" + varint(2**40)):
        assert explained(stream)[-1].startswith("[ERROR] Parsing stopped: No data at offset")


# --- explain onto file objects ----------------------------------------------------------------

# explain() writes through packf's file writer: what that writer does with
# partial, odd or failing write() results and a missing flush() is tested in
# test_packf.py; here, what the trace does with them.


@pytest.fixture
def fd_of(tmp_path):
    """A read-only descriptor of a file holding the given bytes."""
    fds = []

    def make(data):
        fds.append(helpers.fd_of(data, tmp_path))
        return fds[-1]

    yield make
    for fd in fds:
        os.close(fd)


LONG = velmor.pack([None] * 200, 1, 0, 0.0, 0)  # a trace well beyond 8192 bytes


def test_explain_writes_the_same_trace_as_explains(fd_of):
    value = {"k": [1, 2.5, "x" * 40, b"b", (None, True)], "again": "x" * 40}
    packed = velmor.pack(value, 3, 0, 1e6, 10)
    rec = Recorder()
    for offset in (0, 1, 5):
        rec.taken.clear()
        assert velmor.explain(fd_of(packed), rec, offset, 0) is None
        assert rec.text() == velmor.explains(packed, offset, 0)
    assert rec.flushes == 3


def test_explain_of_empty_file(fd_of):
    rec = Recorder()
    velmor.explain(fd_of(b""), rec, 0, 0)
    assert lines(rec.text()) == [
        "Parsing started at offset 0, total length 0",
        "No data at offset 0",
        error("No data at offset 0"),
    ]


def test_explain_buffers_lines_until_8192_bytes(fd_of):
    rec = Recorder()
    velmor.explain(fd_of(LONG), rec, 1, 0)
    trace = velmor.explains(LONG, 1, 0)
    assert len(trace) > 3 * 8192
    assert rec.text() == trace
    # Every write() but the last carries whole lines and at most 8192 bytes.
    for chunk in rec.taken:
        assert len(chunk) <= 8192 and chunk.endswith(b"\n")
    assert all(len(c) > 8192 - 200 for c in rec.taken[:-1])


def test_short_trace_fails_first_at_the_final_flush(fd_of):
    rec = Recorder(fail=lambda call: OSError("disk full") if call == 1 else None)
    with pytest.raises(OSError, match="disk full"):
        velmor.explain(fd_of(b"\x00"), rec, 0, 0)
    # The release offers what was buffered once more, without flush().
    assert rec.calls == 2 and rec.flushes == 0
    assert rec.text() == velmor.explains(b"\x00", 0, 0)


@pytest.mark.parametrize(
    "fail_calls,raised",
    [
        ({1}, None),  # the walk ends with the error line; the call succeeds
        ({1, 3}, "refused 3"),  # ... and the final flush then fails and is raised
    ],
)
def test_long_trace_failed_write_ends_the_walk(fd_of, fail_calls, raised):
    rec = Recorder(fail=lambda call: OSError(f"refused {call}") if call in fail_calls else None)
    if raised:
        with pytest.raises(OSError, match=raised):
            velmor.explain(fd_of(LONG), rec, 1, 0)
    else:
        assert velmor.explain(fd_of(LONG), rec, 1, 0) is None
    out = lines(rec.text())
    full = lines(velmor.explains(LONG, 1, 0))
    assert out[-1] == error("refused 1")
    assert out[:-1] == full[: len(out) - 1]
    assert len(out) < len(full)
    assert rec.flushes == (0 if raised else 1)


def test_long_trace_write_always_failing_is_raised(fd_of):
    rec = Recorder(fail=lambda call: ValueError(f"no {call}"))
    with pytest.raises(ValueError, match="no 2"):
        velmor.explain(fd_of(LONG), rec, 1, 0)
    assert rec.taken == [] and rec.flushes == 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt("stop"), SystemExit("stop")])
def test_interrupting_write_is_reported_and_raised(fd_of, exc):
    rec = Recorder(fail=lambda call: exc if call == 1 else None)
    with pytest.raises(type(exc)):
        velmor.explain(fd_of(LONG), rec, 1, 0)
    assert rec.text().endswith("[ERROR] Parsing stopped: stop\n")
    assert rec.flushes == 1


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Odd(Exception):
    pass


Odd.__qualname__ = "Odd:Name"


@pytest.mark.parametrize(
    "exc,text",
    [
        (OSError("  spaced out\u2003\n"), "spaced out"),
        (OSError("a: b"), "a: b"),
        (OSError(""), ""),
        (BadStr(), "<exception str() failed>"),
        (Odd("msg"), "Name: msg"),  # the display form is cut after its first ':'
        (OSError("\x1c kept"), "\x1c kept"),  # not White_Space, though str.isspace says so
        (OSError("lone \udc80"), "lone \\udc80"),  # kept as valid UTF-8
    ],
)
def test_error_line_text_of_a_failed_write(fd_of, exc, text):
    rec = Recorder(fail=lambda call: exc if call == 1 else None)
    velmor.explain(fd_of(LONG), rec, 1, 0)
    assert rec.text().endswith(f"[ERROR] Parsing stopped: {text}\n")


def test_write_returning_none(fd_of):
    class NoCount(Recorder):
        def write(self, data):
            n = super().write(data)
            return None if self.calls == 1 else n

    rec = NoCount()
    velmor.explain(fd_of(LONG), rec, 1, 0)
    assert rec.text().endswith("[ERROR] Parsing stopped: write() returned None, expected number of bytes written\n")


@pytest.mark.parametrize("n", [None, 0, 1, 1000, 10**9])
@pytest.mark.parametrize("writer", [BlockingOnce, TextBlockingOnce])
def test_blocking_write_leaves_each_line_once(fd_of, writer, n):
    # NON_ASCII's trace shows multi-byte text from its 912th character on.
    rec = writer(n)
    assert velmor.explain(fd_of(NON_ASCII), rec, 1, 0) is None
    out = lines(rec.text())
    full = lines(velmor.explains(NON_ASCII, 1, 0))
    # The walk ends at the failed write; what the buffer held before it
    # reaches the file once, followed by the error line.
    assert out[-1] == error("[Errno 11] would block")
    assert out[:-1] == full[: len(out) - 1]
    assert 8000 < len("\n".join(out[:-1]).encode()) <= 8192
    assert rec.flushes == 1


@pytest.mark.parametrize("blocked", [{1}, {2}])
def test_buffered_writer_that_would_block_gets_each_line_once(fd_of, blocked):
    # Its buffer of 10000 bytes takes part of a piece of 8192 before it
    # raises, and tells how much in characters_written.
    raw = WouldBlock(blocked)
    fh = io.BufferedWriter(raw, buffer_size=10000)
    assert velmor.explain(fd_of(LONG), fh, 1, 0) is None
    out = lines(raw.data.decode())
    full = lines(velmor.explains(LONG, 1, 0))
    assert out[-1].startswith("[ERROR] Parsing stopped: ") and out[-1].endswith("without blocking")
    assert out[:-1] == full[: len(out) - 1]
    assert len(raw.data) > 8192


def test_object_without_write_is_refused_before_the_descriptor():
    with pytest.raises(TypeError, match=r"^Object does not have a \.write\(\) method\.$"):
        velmor.explain(-1, object(), 0, 0)


@pytest.mark.parametrize("fd", [-1, 2**32 - 1])
def test_descriptor_minus_one(fd):
    rec = Recorder()
    with raises_internal("fd != -1"):
        velmor.explain(fd, rec, 0, 0)
    assert rec.calls == 0 and rec.flushes == 0


def test_descriptor_not_open(tmp_path):
    fd = os.open(tmp_path / "gone", os.O_WRONLY | os.O_CREAT)
    rec = Recorder()
    with pytest.raises(PermissionError):
        velmor.explain(fd, rec, 0, 0)
    os.close(fd)
    with pytest.raises(OSError, match=r"\(os error 9\)$"):
        velmor.explain(fd, rec, 0, 0)
    assert rec.calls == 0


def test_descriptor_is_left_open_and_unmoved(fd_of):
    fd = fd_of(b"\x00\x01")
    os.lseek(fd, 1, os.SEEK_SET)
    velmor.explain(fd, Recorder(), 0, 0)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 1


# --- text-mode file objects ---------------------------------------------------------------------

NON_ASCII = velmor.pack(["é" * 3, "é" * 3, "日本語", "日本語"] * 300, 1, 0, 0.0, 0)


def test_text_mode_string_io(fd_of):
    sink = io.StringIO()
    velmor.explain(fd_of(NON_ASCII), sink, 1, 0)
    assert sink.getvalue() == velmor.explains(NON_ASCII, 1, 0)
    assert "value='日本語'" in sink.getvalue()


def test_text_mode_stdout(fd_of, capsys):
    velmor.explain(fd_of(NON_ASCII), sys.stdout, 1, 0)
    assert capsys.readouterr().out == velmor.explains(NON_ASCII, 1, 0)


def test_reentrant_explain_from_write_stays_bounded(fd_of):
    deep = bytes([0x51]) * 3990 + b"\x00"
    fd = fd_of(deep)
    seen = []

    class Reenter(Recorder):
        def write(self, data):
            if len(seen) < 50:
                seen.append(velmor.explains(deep, 0, 0).split("\n")[-2])
            return super().write(data)

    velmor.explain(fd, Reenter(), 0, 0)
    # A walk started inside another one counts on from the outer levels.
    assert seen[-1] == error(
        f"maximum nesting depth of {LIMIT} exceeded while explaining the value at offset {seen_offset(seen[-1])}"
    )
    assert velmor.explains(deep, 0, 0).split("\n")[-2] == "Parsing stopped at offset 3991"


@pytest.mark.parametrize("stream", ["b'\\x00'", "LONG"])
def test_write_that_reenters_explain_ends_promptly(stream):
    # At the default recursion limit the innermost write() fails; no level
    # may offer its lines again into a write() that re-enters as deep.
    code = f"""
        import os, sys, tempfile, velmor
        LONG = velmor.pack([None] * 200, 1, 0, 0.0, 0)
        fd, path = tempfile.mkstemp()
        os.write(fd, {stream})
        calls = 0
        class F:
            def write(self, piece):
                global calls
                calls += 1
                velmor.explain(fd, self, 0, 0)
                return len(piece)
            def flush(self):
                pass
        try:
            velmor.explain(fd, F(), 0, 0)
        except RecursionError:
            print("RecursionError", calls < 4 * sys.getrecursionlimit())
        os.close(fd)
        os.unlink(path)
    """
    assert helpers.run_child(code, timeout=30).stdout.strip() == "RecursionError True"


def seen_offset(line):
    return int(line.rsplit(" ", 1)[1])


# --- against the decoder ------------------------------------------------------------------------

try:
    import zoneinfo

    ZONES = [zoneinfo.ZoneInfo("Europe/Paris"), zoneinfo.ZoneInfo("UTC")]
except Exception:  # no tz database on this machine
    ZONES = []

TZINFOS = [None, _dt.timezone.utc, _dt.timezone(_dt.timedelta(hours=-5)), _dt.timezone(_dt.timedelta(seconds=20000))] + ZONES

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63) + 1, 2**63 - 1),
    st.integers(-20000, 20000),
    st.floats(allow_nan=False),
    st.sampled_from([0.5, 2.5, -1.25, 1e-7, 123.456]),
    st.text(max_size=20),
    st.sampled_from(["repeat", "x" * 40, "é" * 30]),
    st.binary(max_size=10),
    st.builds(
        lambda ts, tz: _dt.datetime.fromtimestamp(ts, tz) if tz else _dt.datetime.fromtimestamp(ts),
        st.floats(86400.0, 4e9).map(lambda t: round(t, 3)),
        st.sampled_from(TZINFOS),
    ),
)
hashables = st.one_of(st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1), st.text(max_size=8))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=12),
        st.lists(inner, max_size=6).map(tuple),
        st.dictionaries(hashables, inner, max_size=6),
        st.sets(hashables, max_size=6),
    ),
    max_leaves=30,
)
limits = st.tuples(st.sampled_from([0.0, 1000.0, 268435455.0]), st.sampled_from([0, 10, 100]))

# Decoder message -> the explainer's text for the same failure.
TRANSLATIONS = [
    (r"\[DATA\] Data corrupted at offset (\d+)", r"No data at offset \1"),
    (r"\[TAG\] Unknown tag (\d+)", r"Unknown tag \1"),
    (r"\[END\] Nothing to read at offset: (\d+)", r"While parsing var_int - no data to read at offset \1"),
    (r"\[END\] Int is too long or data corrupted, offset: (\d+)",
     r"While parsing var_int - int is too long or data corrupted at offset: \1"),
    (r"\[(?:FLOAT|BYTES|STRING)\] (Not enough bytes.*)", r"\1"),
    (r"\[CACHE\] No integer cache index at offset (\d+)", r"Expect integer cache index, but nothing to read at offset \1"),
    (r"\[CACHE\] No float cache index at offset (\d+)", r"Expect float cache index, but nothing to read at offset \1"),
    (r"\[CACHE\] No string cache index at offset (\d+)", r"No string cache index at offset \1"),
    (r"\[CACHE\] Unexpected (integer|float|string) cache fail: nothing at index (\d+)",
     r"Unexpected \1 cache failure - no data at index \2"),
    (r"\[INT\] (Integer is out of bounds: -?\d+ at offset \d+)", r"\1"),
    (r"(Unexpected type while parsing .*)", r"\1"),
]


def explainer_text(exc):
    """The error-line text the explainer shows for a decoder failure, or None
    when the failure is not one of decoding."""
    msg = str(exc)
    if isinstance(exc, RecursionError):
        return "maximum nesting depth of 4000 exceeded while explaining" if "while decoding" in msg else None
    if isinstance(exc, UnicodeDecodeError):
        return msg
    if isinstance(exc, OSError) and (
        msg in ("corrupt deflate stream", "failed to write whole buffer") or msg.startswith("deflate decompression")
    ):
        return msg
    if type(exc) is ValueError:
        m = re.fullmatch(r"\[DEPTH\] Nesting depth exceeded maximum of (\d+)", msg)
        if m:
            return f"exceeded maximum of {m.group(1)} at offset"
        for pattern, repl in TRANSLATIONS:
            if re.fullmatch(pattern, msg):
                return re.sub(pattern, repl, msg)
    return None


def check_against_decoder(stream, offset, max_depth):
    trace = velmor.explains(stream, offset, max_depth)
    out = lines(trace)
    try:
        value, end = velmor.unpack(stream, offset, max_depth)
        outcome = None
    except (Exception, RecursionError) as e:
        outcome = e
    if outcome is None:
        assert out[-1] == f"Parsing stopped at offset {end}"
        assert not any(line.startswith("[ERROR]") for line in out)
    elif str(outcome).startswith("[UNPARSED] "):
        assert out[-2].startswith("Parsing stopped at offset ")
        assert out[-1] == "[ERROR] " + str(outcome)[len("[UNPARSED] "):-1]
    else:
        text = explainer_text(outcome)
        if text is None:
            # Only the conversion to Python objects failed.
            assert out[-1].startswith("Parsing stopped at offset "), (outcome, out[-3:])
        else:
            assert out[-1].startswith("[ERROR] Parsing stopped: "), (outcome, out[-3:])
            shown = out[-1][len("[ERROR] Parsing stopped: "):]
            if text.startswith(("exceeded maximum of", "maximum nesting depth")):
                assert text in shown, (outcome, shown)
            else:
                assert shown == text, (outcome, shown)
    return trace


@settings(max_examples=300, deadline=None)
@given(values, limits, st.integers(1, 255))
def test_packed_values_explain_cleanly(value, lim, pv):
    float_limit, string_limit = lim
    packed = velmor.pack(value, pv, 0, float_limit, string_limit)
    out = lines(check_against_decoder(packed, 1, 0))
    assert out[-1] == f"Parsing stopped at offset {len(packed)}"


mutation = st.tuples(st.sampled_from(["set", "insert", "delete", "truncate"]), st.integers(0, 10**6), st.integers(0, 255))


@settings(max_examples=600, deadline=None)
@given(
    values, limits, st.lists(mutation, min_size=1, max_size=3), st.sampled_from([1, 1, 1, 1, 0, 2, 3]),
    st.sampled_from([0, 0, 1, 2, 3]),
)
def test_mutated_streams_agree_with_the_decoder(value, lim, mutations, offset, max_depth):
    stream = helpers.edit(velmor.pack(value, 0, 0, *lim), mutations)
    trace = check_against_decoder(stream, offset, max_depth)
    if len(stream) % 7 == 0:
        # The file variant writes the same trace.
        with tempfile.TemporaryFile() as f:
            f.write(stream)
            f.flush()
            sink = io.StringIO()
            velmor.explain(f.fileno(), sink, offset, max_depth)
        assert sink.getvalue() == trace


@pytest.mark.parametrize(
    "stream",
    [
        b"\x07\x00",  # trailing bytes win over conversion
        b"\x10\x01\x51\x09",  # a set holding a list: conversion fails only
        b"\x11\x01\x05\x09",  # a dict keyed by a list
        b"\x1d\x03\x2bbad",  # an unknown zone key
        b"\x1b\x0c\x7f\xef\xff\xff\xff\xff\xff\xff",  # a timestamp no datetime holds
    ],
)
def test_conversion_failures_leave_a_clean_trace(stream):
    check_against_decoder(stream, 0, 0)
    if stream != b"\x07\x00":
        with pytest.raises(BaseException):
            velmor.unpack(stream, 0, 0)
        assert explained(stream)[-1] == f"Parsing stopped at offset {len(stream)}"


def test_walks_of_different_engines_share_one_nesting_bound(tmp_path):
    # write() runs in the middle of the walk; a pack started there stacks on
    # the same native stack, so it sees the explainer's open levels.
    deep = []
    for _ in range(3990):
        deep = [deep]
    path = tmp_path / "deep.bin"
    path.write_bytes(velmor.pack(deep, 1, 0, 0.0, 0))
    inner = []
    for _ in range(200):
        inner = [inner]
    outcomes = []

    class Sink:
        def write(self, data):
            try:
                velmor.pack(inner, 1, 0, 0.0, 0)
                outcomes.append("ok")
            except RecursionError:
                outcomes.append("recursion")
            return len(data)

        def flush(self):
            pass

    with open(path, "rb") as f:
        velmor.explain(f.fileno(), Sink(), 1, 0)
    assert "recursion" in outcomes and "ok" in outcomes
