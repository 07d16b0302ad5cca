"""The encoder through pack: every form, the caches, compression, floats,
datetimes, the depth limit and the encoder's errors."""

import collections
import datetime
import enum
import math
import os
import struct
import sys
import textwrap
from decimal import ROUND_HALF_UP, Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from zlib_ng import zlib_ng

import velmor

import helpers
from helpers import h, raises_internal, varint

DEFAULT_LIMIT = 268435455.0
utc = datetime.timezone.utc


def pack(value, pv=1, depth=0, limit=DEFAULT_LIMIT, slen=0):
    return velmor.pack(value, pv, depth, limit, slen)


def body(value, **kw):
    """The encoded value without the header byte."""
    return pack(value, **kw)[1:]


def full(x):
    return b"\x0c" + struct.pack(">d", x)


class Zone(datetime.tzinfo):
    """A named zone at UTC+0 whose key is whatever it is given."""

    def __init__(self, key):
        self.key = key

    def utcoffset(self, dt):
        return datetime.timedelta(0)


def at_1_5(tz):
    """A datetime whose timestamp() is 1.5 (tz: a timezone or at UTC+0)."""
    if isinstance(tz, datetime.timezone):
        return datetime.datetime.fromtimestamp(1.5, tz)
    return datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=tz)


NAIVE = datetime.datetime.fromtimestamp(1.5)
UTC_DT = at_1_5(utc)
MINUS5 = at_1_5(datetime.timezone(datetime.timedelta(hours=-5)))
PARIS = at_1_5(Zone("Europe/Paris"))


# --- streams, header first ------------------------------------------------

STREAMS = [
    (None, {"pv": 7}, "07 00"),
    (None, {"pv": 0}, "00 00"),
    (None, {"pv": 255}, "FF 00"),
    (True, {"pv": 0}, "00 01"),
    (False, {"pv": 0}, "00 02"),
    (True, {}, "01 01"),
    (1, {}, "01 3D"),
    ([1, "ab", 300], {}, "01 53 3D 2A 61 62 0A AC 02"),
    ({"k": -5}, {}, "01 11 01 29 6B 0B 05"),
    (("x", "x"), {}, "01 38 29 78 25 00"),
    ([20000, 20000], {}, "01 52 0A A0 9C 01 27 00"),
    ([300, 300], {}, "01 52 0A AC 02 0A AC 02"),
    ([], {}, "01 05"),
    ((), {}, "01 06"),
    (set(), {}, "01 07"),
    ({}, {}, "01 08"),
    (b"", {}, "01 12"),
    (b"\x00", {}, "01 13 01 00"),
    ("", {}, "01 04"),
    ((1,), {}, "01 0F 01 3D"),
    ([0] * 10, {}, "01 5A" + " 09" * 10),
    ([0] * 11, {}, "01 0E 0B" + " 09" * 11),
    (1.5, {}, "01 15 0F"),
    (1.5, {"limit": 0.0}, "01 0C 3F F8 00 00 00 00 00 00"),
    (-2.25, {"limit": 1000.0}, "01 20 E1 01"),
    (-(2**63) + 1, {}, "01 0B FF FF FF FF FF FF FF FF 7F"),
    (2**63 - 1, {}, "01 0A FF FF FF FF FF FF FF FF 7F"),
    # datetimes: timestamp first, then the offset or the zone key
    (NAIVE, {}, "01 1B 15 0F"),
    (NAIVE, {"limit": 0.0}, "01 1B 0C 3F F8 00 00 00 00 00 00"),
    (UTC_DT, {}, "01 1C 15 0F 09"),
    (MINUS5, {}, "01 1C 15 0F 0B D0 8C 01"),
    (PARIS, {}, "01 1D 15 0F 34" + "Europe/Paris".encode().hex()),
    (at_1_5(Zone(None)), {}, "01 1D 15 0F 2C 4E 6F 6E 65"),
    (at_1_5(Zone(7)), {}, "01 1D 15 0F 29 37"),
    (at_1_5(datetime.timezone(datetime.timedelta(hours=5, minutes=30))), {}, "01 1C 15 0F 0A D8 9A 01"),
    (at_1_5(datetime.timezone(datetime.timedelta(seconds=-30.5))), {}, "01 1C 15 0F 0B 1F"),
    ([UTC_DT, UTC_DT], {}, "01 52 1C 15 0F 09 1C 26 00 09"),
    # the offset is an ordinary int item, so it takes the int cache
    ([MINUS5, MINUS5], {}, "01 52 1C 15 0F 0B D0 8C 01 1C 26 00 27 00"),
    ([PARIS, "Europe/Paris"], {}, "01 52 1D 15 0F 34" + "Europe/Paris".encode().hex() + " 25 00"),
    # depth limits
    ([], {"depth": 1}, "01 05"),
    (5, {"depth": 1}, "01 41"),
    (UTC_DT, {"depth": 1}, "01 1C 15 0F 09"),
    ([[]], {"depth": 2}, "01 51 05"),
    ([UTC_DT], {"depth": 2}, "01 51 1C 15 0F 09"),
    ([[[[1]]]], {"depth": -1}, "01 51 51 51 51 3D"),
    # negative limits act as 0
    (1.5, {"limit": -1.0}, "01 0C 3F F8 00 00 00 00 00 00"),
    ("a" * 16, {"slen": -1}, "01 0D 10" + "61" * 16),
]


@pytest.mark.parametrize("value, kw, stream", STREAMS)
def test_streams(value, kw, stream):
    assert pack(value, **kw) == h(stream)


@pytest.mark.skipif(not os.path.exists("/usr/share/zoneinfo/Europe/Paris"), reason="no tz database")
def test_zoneinfo_is_written_by_key():
    import zoneinfo

    value = datetime.datetime(2021, 6, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
    assert pack(value, limit=0.0) == b"\x01\x1d" + full(value.timestamp()) + h("34") + b"Europe/Paris"


# --- scalar forms, without the header ---------------------------------------

INTS = [
    (0, "09"), (1, "3D"), (13, "49"), (14, "0A 0E"), (15, "4A"), (16, "0A 10"), (17, "0A 11"),
    (20, "4B"), (21, "0A 15"), (24, "4C"), (25, "0A 19"), (50, "4D"), (99, "0A 63"),
    (100, "4E"), (101, "0A 65"), (999, "0A E7 07"), (1000, "3C"), (1001, "0A E9 07"),
    (-1, "0B 01"), (-13, "0B 0D"), (-1000, "0B E8 07"),
    (16383, "0A FF 7F"), (16384, "0A 80 80 01"), (-16384, "0B 80 80 01"),
    # where an int object takes a second and a third 30-bit digit
    (2**30 - 1, "0A FF FF FF FF 03"), (2**30, "0A 80 80 80 80 04"), (-(2**30), "0B 80 80 80 80 04"),
    (2**60 - 1, "0A FF FF FF FF FF FF FF FF 0F"), (2**60, "0A 80 80 80 80 80 80 80 80 10"),
    (-(2**60), "0B 80 80 80 80 80 80 80 80 10"), (2**62 + 5, "0A 85 80 80 80 80 80 80 80 40"),
    (2**63 - 1, "0A FF FF FF FF FF FF FF FF 7F"), (-(2**63) + 1, "0B FF FF FF FF FF FF FF FF 7F"),
]


@pytest.mark.parametrize("value, form", INTS)
def test_int_forms(value, form):
    assert body(value) == h(form)


@pytest.mark.parametrize("value, form", INTS)
def test_int_forms_as_items(value, form):
    # Each container reads its int items its own way; the form stays the same.
    assert body([value]) == h("51 " + form)
    assert body([1.5, value]) == h("52 15 0F " + form)
    assert body((value,)) == h("0F 01 " + form)
    assert body({"k": value}) == h("11 01 29 6B " + form)


@pytest.mark.parametrize(
    "value, twice",
    [
        (16383, "52 0A FF 7F 0A FF 7F"),
        (-16383, "52 0B FF 7F 0B FF 7F"),
        (16384, "52 0A 80 80 01 27 00"),
        (-16384, "52 0B 80 80 01 27 00"),
        (2**63 - 1, "52 0A FF FF FF FF FF FF FF FF 7F 27 00"),
    ],
)
def test_int_cache_admission(value, twice):
    assert body([value, value]) == h(twice)


FLOATS = [
    # default limit 268435455.0
    (0.0, DEFAULT_LIMIT, "03"),
    (-0.0, DEFAULT_LIMIT, "03"),
    (1.0, DEFAULT_LIMIT, "14 01"),
    (2.0, DEFAULT_LIMIT, "14 02"),
    (1.5, DEFAULT_LIMIT, "15 0F"),
    (-2.25, DEFAULT_LIMIT, "20 E1 01"),
    (0.000001, DEFAULT_LIMIT, "1A 01"),
    (-0.000001, DEFAULT_LIMIT, "24 01"),
    (123.456, DEFAULT_LIMIT, "17 C0 C4 07"),
    (268435455.0, DEFAULT_LIMIT, "14 FF FF FF 7F"),
    (-268435455.0, DEFAULT_LIMIT, "1E FF FF FF 7F"),
    (268435456.0, DEFAULT_LIMIT, "0C 41 B0 00 00 00 00 00 00"),
    (26843545.4, DEFAULT_LIMIT, "15 FE FF FF 7F"),
    (26843545.5, DEFAULT_LIMIT, full(26843545.5).hex()),
    (0.1 + 0.2, DEFAULT_LIMIT, full(0.1 + 0.2).hex()),
    (0.0000001, DEFAULT_LIMIT, full(0.0000001).hex()),
    (1e-300, DEFAULT_LIMIT, full(1e-300).hex()),
    (math.nan, DEFAULT_LIMIT, "0C 7F F8 00 00 00 00 00 00"),
    (math.inf, DEFAULT_LIMIT, "0C 7F F0 00 00 00 00 00 00"),
    (-math.inf, DEFAULT_LIMIT, "0C FF F0 00 00 00 00 00 00"),
    # limit 100.0: inclusive for k = 0, strict for k >= 1
    (100.0, 100.0, "14 64"),
    (10.0, 100.0, "14 0A"),
    (9.9, 100.0, "15 63"),
    (10.5, 100.0, full(10.5).hex()),
    (100.5, 100.0, full(100.5).hex()),
    (101.0, 100.0, full(101.0).hex()),
    # limit 0 or NaN: only zeros are short
    (1.0, 0.0, full(1.0).hex()),
    (0.0, 0.0, "03"),
    (1.0, math.nan, full(1.0).hex()),
    (-0.0, math.nan, "03"),
]


@pytest.mark.parametrize("value, limit, form", FLOATS)
def test_float_forms(value, limit, form):
    assert body(value, limit=limit) == h(form)
    if limit == DEFAULT_LIMIT:
        assert velmor.encode_float(value) == h(form)


def test_nan_payload_and_sign_are_kept():
    neg_nan = struct.unpack(">d", h("FFF8000000000001"))[0]
    assert body(neg_nan) == h("0C FF F8 00 00 00 00 00 01")


@pytest.mark.parametrize(
    "values, form",
    [
        ([268435456.0, 268435456.0], "52" + full(268435456.0).hex() + "26 00"),
        ([1.5, 1.5], "52 15 0F 26 00"),
        ([1.5, -1.5], "52 15 0F 1F 0F"),
        ([5e-324, 5e-324], "52" + full(5e-324).hex() + "26 00"),
        ([math.nan, math.nan], "52" + full(math.nan).hex() * 2),
        ([math.inf, math.inf], "52" + full(math.inf).hex() * 2),
        ([0.0, 0.0, -0.0], "53 03 03 03"),
    ],
)
def test_float_cache(values, form):
    assert body(values) == h(form)


# --- strings and bytes ------------------------------------------------------

STRINGS = [
    ("", 0, "04"),
    ("a", 0, "29 61"),
    ("é", 0, "2A C3 A9"),
    ("a" * 15, 0, "37" + "61" * 15),
    ("a" * 15, 1, "37" + "61" * 15),  # short strings are never compressed
    ("a" * 16, 0, "0D 10" + "61" * 16),
    ("a" * 16, 16, "0D 10" + "61" * 16),
    ("a" * 16, 17, "0D 10" + "61" * 16),
    ("a" * 16, 15, "28" + varint(len(zlib_ng.compress(b"a" * 16, 6))).hex() + zlib_ng.compress(b"a" * 16, 6).hex()),
    ("abcdefghijklmnop", 15, "0D 10" + b"abcdefghijklmnop".hex()),
    ("a" * 200, 0, "0D C8 01" + "61" * 200),
]


@pytest.mark.parametrize("value, slen, form", STRINGS)
def test_string_forms(value, slen, form):
    assert body(value, slen=slen) == h(form)


def test_surrogates_are_refused():
    with pytest.raises(UnicodeEncodeError):
        pack("a\ud800b")
    with pytest.raises(UnicodeEncodeError):
        pack(["ok", {"k": "\udfff"}])


@pytest.mark.parametrize(
    "text, cached",
    [
        ("a" * 250, True),
        ("a" * 251, False),
        ("é" * 125, True),
        ("é" * 126, False),
        ("x" * 249 + "é", False),  # 251 bytes, 250 characters
    ],
)
def test_string_cache_admits_by_utf8_length(text, cached):
    literal = b"\x0d" + varint(len(text.encode())) + text.encode()
    second = h("25 00") if cached else literal
    assert body([text, text]) == b"\x52" + literal + second


def test_compressed_strings_are_cached_by_their_text():
    short, long_ = "a" * 100, "a" * 300
    c_short = zlib_ng.compress(short.encode(), 6)
    c_long = zlib_ng.compress(long_.encode(), 6)
    got = body([short, long_, short, long_], slen=15)
    lit_long = b"\x28" + varint(len(c_long)) + c_long
    assert got == b"\x54\x28" + varint(len(c_short)) + c_short + lit_long + h("25 00") + lit_long


# A spread of texts around and far from the point where compression stops
# paying; the boundary ones have zlib streams n + 1 .. n + 4 bytes long.
COMPRESSIBLE = [
    "a" * 16,
    "a" * 17,
    "abababaababaaabb",
    "bbaaaaabaaaababa",
    "bbababbabbabaabb",
    "aababbbbaababbab",
    "abcdefghijklmnopq",
    "the quick brown fox jumps over the lazy dog " * 3,
    "żółw idzie przez łąkę " * 10,
    "日本語のテキスト" * 40,
    "".join(chr(0x20 + (i * 7919) % 90) for i in range(300)),
    "lorem ipsum dolor sit amet " * 400,
    "".join(chr(0x30 + (i * i) % 75) for i in range(20000)),
]


@pytest.mark.parametrize("text", COMPRESSIBLE, ids=lambda s: f"{len(s)}:{s[:10]}")
def test_compression_matches_zlib_ng(text):
    raw = text.encode()
    c = zlib_ng.compress(raw, 6)
    if len(c) < len(raw) + 3:
        expected = b"\x28" + varint(len(c)) + c
    else:
        expected = b"\x0d" + varint(len(raw)) + raw
    assert body(text, slen=15) == expected
    assert body(text, slen=len(raw)) == b"\x0d" + varint(len(raw)) + raw


def test_compression_spread_straddles_the_boundary():
    margins = {len(zlib_ng.compress(s.encode(), 6)) - len(s.encode()) for s in COMPRESSIBLE}
    assert {1, 2, 3, 4} <= margins
    assert min(margins) < -100


@pytest.mark.parametrize("slen, compressed", [(39, True), (40, False), (41, False), (0, False), (1, True)])
def test_string_length_limit_is_exclusive(slen, compressed):
    text = "a" * 40
    c = zlib_ng.compress(text.encode(), 6)
    form = b"\x28" + varint(len(c)) + c if compressed else b"\x0d\x28" + text.encode()
    assert body(text, slen=slen) == form


@pytest.mark.parametrize(
    "value, form",
    [
        (b"", "12"),
        (b"\x00", "13 01 00"),
        (b"\xff" * 200, "13 C8 01" + "FF" * 200),
    ],
)
def test_bytes_forms(value, form):
    assert body(value) == h(form)


def test_bytes_are_never_cached_or_compressed():
    b = b"a" * 100
    assert body([b, b], slen=1) == b"\x52" + (b"\x13\x64" + b) * 2
    # bytes equal to a cached string's text do not hit the string cache
    assert body(["ab", b"ab"]) == h("52 2A 61 62 13 02 61 62")


# --- cache capacity ---------------------------------------------------------


def int_values(n):
    return [16384 + i for i in range(n)]


def float_values(n):
    return [0.5 + i for i in range(n)]


def str_values(n):
    return [f"s{i:03d}" for i in range(n)]


@pytest.mark.parametrize(
    "make, ref_tag, other",
    [(int_values, 0x27, "zz"), (float_values, 0x26, 20000), (str_values, 0x25, 0.25)],
    ids=["int", "float", "string"],
)
def test_cache_holds_255_entries(make, ref_tag, other):
    values = make(257)
    admitted, late = values[:255], values[255:]
    items = admitted + [admitted[254], admitted[0]] + [late[0], late[0], late[1]] + [other, other]
    expected = b"\x0e" + varint(len(items))
    expected += b"".join(body(v) for v in admitted)
    expected += bytes([ref_tag, 254, ref_tag, 0])
    expected += body(late[0]) * 2 + body(late[1])
    # the other caches still admit values
    other_ref = {str: 0x25, int: 0x27, float: 0x26}[type(other)]
    expected += body(other) + bytes([other_ref, 0])
    assert body(items) == expected


# --- containers -------------------------------------------------------------

CONTAINERS = [
    ([None], "51 00"),
    ([None] * 10, "5A" + " 00" * 10),
    ([None] * 11, "0E 0B" + " 00" * 11),
    ([None] * 200, "0E C8 01" + " 00" * 200),
    ((None,), "0F 01 00"),
    ((1, 2), "38 3D 3E"),
    ((None,) * 5, "3B" + " 00" * 5),
    ((None,) * 6, "0F 06" + " 00" * 6),
    ({1}, "10 01 3D"),
    ({"a": 1}, "11 01 29 61 3D"),
    ({2: 0, 1: 0}, "11 02 3E 09 3D 09"),
    ({"k": "k"}, "11 01 29 6B 25 00"),
    ({16384: 16384}, "11 01 0A 80 80 01 27 00"),
    ([16384, 16384], "52 0A 80 80 01 27 00"),
    ([[], (), set(), {}, b"", ""], "56 05 06 07 08 12 04"),
    ({(1, 2): [{}]}, "11 01 38 3D 3E 51 08"),
]


@pytest.mark.parametrize("value, form", CONTAINERS)
def test_container_forms(value, form):
    assert body(value) == h(form)


def test_set_follows_iteration_order():
    s = {"one", "two", "three", 16384, 2.5}
    assert body(s) == b"\x10\x05" + b"".join(body(x) for x in s)


# --- errors -----------------------------------------------------------------


class Point(collections.namedtuple("Point", "x y")):
    pass


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Stamp(datetime.datetime):
    pass


class OddName(type):
    __name__ = property(lambda cls: "Odd\ud800Name")


class Odd(metaclass=OddName):
    pass


UNSUPPORTED = [
    (frozenset(), "frozenset"),
    (bytearray(b"x"), "bytearray"),
    (Point(1, 2), "Point"),
    (collections.namedtuple("Pair", "a b")(1, 2), "Pair"),
    (Color.RED, "Color"),
    (datetime.date(2020, 1, 1), "date"),
    (datetime.time(1, 2), "time"),
    (datetime.timedelta(1), "timedelta"),
    (1j, "complex"),
    (Text("x"), "Text"),
    (collections.OrderedDict(), "OrderedDict"),
    (collections.defaultdict(int), "defaultdict"),
    (Stamp(2020, 1, 1), "Stamp"),
    (memoryview(b"x"), "memoryview"),
    (object(), "object"),
    (Odd(), "Odd\ufffd\ufffd\ufffdName"),
]


@pytest.mark.parametrize("value, name", UNSUPPORTED, ids=[n for _, n in UNSUPPORTED])
def test_unsupported_types(value, name):
    for wrapped in (value, [1, {"k": (value,)}]):
        with pytest.raises(AttributeError) as info:
            pack(wrapped)
        assert type(info.value) is AttributeError
        assert str(info.value) == "Unsupported type-" + name


def test_type_name_lookup_failure_is_raised():
    class Meta(type):
        @property
        def __name__(cls):
            raise KeyError("name")

    with pytest.raises(KeyError):
        pack(Meta("Broken", (), {})())


@pytest.mark.parametrize(
    "value, depth",
    [
        ([1], 1),
        ([[1]], 2),
        ([[]], 1),
        ([frozenset()], 1),  # the depth test comes before the type test
        ({"k": frozenset()}, 1),
        ([UTC_DT], 1),
        ({1: [2, [3, [4]]]}, 4),
    ],
)
def test_depth_exceeded(value, depth):
    with pytest.raises(ValueError) as info:
        pack(value, depth=depth)
    assert str(info.value) == "Depth exceeded maximum"


def test_depth_limit_is_exact():
    value = {1: [2, [3, [4]]]}
    assert pack(value, depth=5) == pack(value, depth=0)


@pytest.mark.parametrize(
    "value, message",
    [
        (-(2**63), "[MIN] Integer is out of bounds"),
        ([1, -(2**63)], "[MIN] Integer is out of bounds"),
        (2**63, None),
        (-(2**63) - 1, None),
        (2**64, None),
        (-(2**64), None),
        (2**90 - 1, None),
        (2**100, None),
        ([2**63 - 1, 2**63], None),
        ([1.5, -(2**63)], "[MIN] Integer is out of bounds"),
        ({"k": 2**63}, None),
    ],
)
def test_int_out_of_range(value, message):
    with pytest.raises(OverflowError) as info:
        pack(value)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "[MIN]" not in str(info.value)


# --- datetime failures ------------------------------------------------------


class Offset(datetime.tzinfo):
    """utcoffset(dt) is UTC for timestamp(); utcoffset(None) gives `result`."""

    def __init__(self, result):
        self.result = result

    def utcoffset(self, dt):
        if dt is not None:
            return datetime.timedelta(0)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Delta(datetime.timedelta):
    pass


@pytest.mark.parametrize(
    "result, form",
    [
        (datetime.timedelta(0), "1C 15 0F 09"),
        (Delta(hours=1), "1C 15 0F 0A 90 1C"),
        (datetime.timedelta(days=-1), "1C 15 0F 0B 80 A3 05"),
        (datetime.timedelta(days=2, seconds=1), "1C 15 0F 0A 81 C6 0A"),
    ],
)
def test_utcoffset_of_none_gives_the_offset(result, form):
    assert body(at_1_5(Offset(result))) == h(form)


@pytest.mark.parametrize(
    "result, message",
    [
        (None, "'None' is not an instance of 'timedelta'"),
        (5, "'int' object is not an instance of 'timedelta'"),
        (datetime.datetime(2020, 1, 1), "'datetime' object is not an instance of 'timedelta'"),
    ],
)
def test_utcoffset_of_none_must_be_a_timedelta(result, message):
    with pytest.raises(TypeError) as info:
        pack([at_1_5(Offset(result))])
    assert str(info.value) == message


def test_utcoffset_raising_is_an_internal_error(capfd):
    with raises_internal() as info:
        pack(at_1_5(Offset(ValueError("bad zone"))))
    assert "ValueError" in str(info.value) and "bad zone" in str(info.value)
    assert "bad zone" in capfd.readouterr().err


def test_timestamp_raising_is_passed_on():
    class Broken(datetime.tzinfo):
        def utcoffset(self, dt):
            raise OverflowError("no timestamp")

    with pytest.raises(OverflowError, match="^no timestamp$"):
        pack([1, datetime.datetime(2020, 1, 1, tzinfo=Broken())])


def test_key_lookup_failure_falls_back_to_the_offset():
    class NoKey(datetime.tzinfo):
        @property
        def key(self):
            raise RuntimeError("no key here")

        def utcoffset(self, dt):
            return datetime.timedelta(hours=1 if dt is None else 0)

    assert body(at_1_5(NoKey())) == h("1C 15 0F 0A 90 1C")


def test_unprintable_key(monkeypatch):
    class Key:
        def __str__(self):
            raise ValueError("no text")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    text = b"<unprintable Key object>"
    assert body(at_1_5(Zone(Key()))) == b"\x1d\x15\x0f\x0d" + varint(len(text)) + text
    assert [type(e) for e in seen] == [ValueError]


def test_key_text_with_surrogates_is_made_lossy():
    class Key:
        def __str__(self):
            return "Zone/\udc80"

    text = "Zone/\ufffd\ufffd\ufffd".encode()
    assert body(at_1_5(Zone(Key()))) == b"\x1d\x15\x0f" + bytes([40 + len(text)]) + text


# --- decimal floats under large limits --------------------------------------


def read_float(data):
    """Reads one float value the way every reader of the format does."""
    tag = data[0]
    if tag == 0x03:
        return 0.0, 1
    if tag == 0x0C:
        return struct.unpack(">d", data[1:9])[0], 9
    assert 20 <= tag <= 26 or 30 <= tag <= 36, tag
    k = tag % 10
    m = shift = 0
    i = 1
    while True:
        b = data[i]
        m |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if not b & 0x80:
            break
    value = float(m) / float(10**k) if k else float(m)
    return (-value if tag >= 30 else value), i


def dec_places(a):
    if not math.isfinite(a) or a == 0:
        return 0
    return max(0, -Decimal(repr(a)).normalize().as_tuple().exponent)


def decimal_candidate(v, limit):
    """The decimal form the rules allow for v, before any read-back test."""
    a = abs(v)
    if not limit > 0 or math.isnan(a) or a > limit:
        return None
    k = dec_places(a)
    if k > 6:
        return None
    if k == 0:
        m = int(a) if a < 2.0**64 else None
    else:
        if not a < limit / float(10**k):
            return None
        m = int(Decimal(a * float(10**k)).to_integral_value(rounding=ROUND_HALF_UP))
    if m is None or m >= 2**64:
        return None
    return bytes([(30 if v < 0 else 20) + k]) + varint(m)


def expected_float(v, limit):
    if v == 0:
        return b"\x03"
    cand = decimal_candidate(v, limit)
    if cand is not None and read_float(cand)[0] == v:
        return cand
    return full(v)


decimal_floats = st.builds(
    lambda m, k: m / 10**k, st.integers(-(2**70), 2**70), st.integers(0, 6)
)
# Mantissas past 2^53, where the product a * 10^k can round to another
# integer than the decimal digits of a.
wide_decimal_floats = st.builds(
    lambda m, k, sign: sign * m / 10**k, st.integers(2**45, 2**62), st.integers(1, 6), st.sampled_from([1, -1])
)
any_float = st.one_of(
    st.floats(), decimal_floats, wide_decimal_floats, st.integers(-(2**80), 2**80).map(float)
)


@pytest.mark.parametrize("limit", [2.0**53, 2.0**64, math.inf])
@settings(max_examples=400, deadline=None)
@given(v=any_float)
def test_large_limits_read_back_exactly(limit, v):
    got = body(v, limit=limit)
    value, used = read_float(got)
    assert used == len(got)
    if math.isnan(v):
        assert got == full(v)
    else:
        assert value == v
    assert got == expected_float(v, limit)


@settings(max_examples=1000, deadline=None)
@given(v=any_float, limit=st.sampled_from([DEFAULT_LIMIT, 100.0, 1e6, 1.0, 1e12]))
def test_moderate_limits_use_the_decimal_form_whenever_allowed(v, limit):
    cand = decimal_candidate(v, limit)
    if cand is not None:
        assert read_float(cand)[0] == v  # so the read-back test never refuses here
    expected = b"\x03" if v == 0 else (cand if cand is not None else full(v))
    assert body(v, limit=limit) == expected


@pytest.mark.parametrize(
    "value, limit, decimal",
    [
        (38211576112159.34, 2.0**53, False),  # a * 100 rounds to a half: mantissa off by one
        (38211576112159.34, math.inf, False),
        (2.0**64, 2.0**64, False),  # mantissa beyond 64 bits
        (1e300, math.inf, False),
        (math.inf, math.inf, False),
        (-math.inf, math.inf, False),
        (2.0**64 - 2048, 2.0**64, True),
        (9007199254740993.0 - 1, math.inf, True),
        (1234567.25, math.inf, True),
    ],
)
def test_large_limit_examples(value, limit, decimal):
    got = body(value, limit=limit)
    assert (got[0] != 0x0C) == decimal
    if not decimal:
        assert got == full(value)


def decimal_neighbourhood(seed):
    """Decimals with up to six places from 1e-6 to 2^32, the floats one and
    two steps away from them, and floats whose value times 10^6 lies halfway
    between two integers: where the short test of the places must tell apart
    a decimal that reads back from one that misses by an ulp."""
    import random

    rnd = random.Random(seed)
    values = []
    for k in range(7):
        for _ in range(40):
            m = rnd.randrange(1, 2**32 * 10**k)
            values.append(m / 10**k)
    values += [(rnd.randrange(2**32 * 10**6) + 0.5) / 1e6 for _ in range(100)]
    values += [4294967295.5, 4294967295.25, 2**32 - 2**-20, 0.000001, 0.0000015]
    near = []
    for v in values:
        up = down = v
        for _ in range(2):
            up, down = math.nextafter(up, math.inf), math.nextafter(down, 0.0)
            near += [up, down]
    return values + near


@pytest.mark.parametrize("limit", [DEFAULT_LIMIT, 2.0**32, math.inf])
@pytest.mark.parametrize("seed", [1, 2])
def test_decimal_form_near_short_decimals(seed, limit):
    for v in decimal_neighbourhood(seed):
        for x in (v, -v):
            assert body(x, limit=limit) == expected_float(x, limit), x


def float_list_by_model(items, limit):
    """A list's stream built by the rules: each float is looked up first,
    the first 255 distinct non-zero finite ones are admitted in order, and a
    later equal value is written as a reference to its index; literals take
    expected_float's form. `None` items are written as their tag."""
    index = {}
    out = bytearray(b"\x0e" + varint(len(items)))
    for v in items:
        if v is None:
            out += b"\x00"
        elif v in index:
            out += bytes([0x26, index[v]])
        else:
            out += expected_float(v, limit)
            if v != 0 and math.isfinite(v) and len(index) < 255:
                index[v] = len(index)
    return bytes(out)


@pytest.mark.parametrize("limit", [DEFAULT_LIMIT, 0.0])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_float_lists_follow_the_cache_model(seed, limit):
    import random

    rnd = random.Random(seed)
    pool = [round(rnd.uniform(-10000, 10000), 2) for _ in range(150)]
    pool += [rnd.gauss(0.0, 100.0) for _ in range(150)]
    pool += [float(rnd.randrange(-(2**40), 2**40)) for _ in range(50)]
    pool += [5e-324 * rnd.randrange(1, 1000) for _ in range(20)]
    pool += [rnd.uniform(1e15, 1e20) for _ in range(20)]
    pool += [0.0, -0.0, math.inf, -math.inf, math.nan]
    # Runs of floats of every length, broken by other items.
    items = [None if rnd.random() < 0.02 else rnd.choice(pool) for _ in range(4000)]
    assert body(items, limit=limit) == float_list_by_model(items, limit)


# --- native recursion, in a child process -----------------------------------


DEEP_BUILDERS = {
    "list": "x = []\nfor _ in range(100000): x = [x]",
    "tuple": "x = ()\nfor _ in range(100000): x = (x,)",
    "dict": "x = {}\nfor _ in range(100000): x = {1: x}",
    "mixed": "x = None\nfor i in range(100000): x = [{'k': (x, i)}]",
    "self_list": "x = []\nx.append(x)",
    "self_dict": "x = {}\nx['me'] = x",
}


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("shape", DEEP_BUILDERS)
def test_deep_nesting_raises_recursion_error(shape, where):
    code = DEEP_BUILDERS[shape] + "\n" + textwrap.dedent(
        """
        import io, threading, velmor
        out = []
        def run():
            for call in (lambda: velmor.pack(x, 0, 0, 0.0, 0),
                         lambda: velmor.packf(io.BytesIO(), x, 0, 0, 0.0, 0)):
                try:
                    call()
                except RecursionError as e:
                    out.append("RecursionError")
                else:
                    out.append("no error")
        if WHERE == "thread":
            t = threading.Thread(target=run)
            t.start()
            t.join()
        else:
            run()
        print(",".join(out))
        """
    ).replace("WHERE", repr(where))
    assert helpers.run_child(code).stdout.strip() == "RecursionError,RecursionError"


def test_reentrant_packs_share_the_nesting_bound():
    # A zone key's __str__ that packs the same deep value again: every
    # reentrant walk stacks on the native stack of the first one.
    code = """
        import datetime, velmor
        calls = 0
        class Key:
            def __str__(self):
                global calls
                calls += 1
                return velmor.pack(deep, 0, 0, 0.0, 0).hex()[:8]
        class Zone(datetime.tzinfo):
            key = Key()
            def utcoffset(self, dt):
                return datetime.timedelta(0)
        deep = [datetime.datetime(2020, 1, 1, tzinfo=Zone())]
        for _ in range(3000):
            deep = [deep]
        import sys
        sys.unraisablehook = lambda u: print(type(u.exc_value).__name__)
        try:
            velmor.pack(deep, 0, 0, 0.0, 0)
        except RecursionError:
            print("RecursionError")
        print("calls", calls)
    """
    # the inner walk hits the bound; str() failing makes the key text
    # "<unprintable Key object>" and the outer walk completes
    assert helpers.run_child(code).stdout.split() == ["RecursionError", "calls", "1"]


@settings(max_examples=300, deadline=None)
@given(st.datetimes(min_value=datetime.datetime(1, 1, 2), max_value=datetime.datetime(9999, 12, 30)),
       st.timedeltas(min_value=-datetime.timedelta(hours=23, minutes=59), max_value=datetime.timedelta(hours=23, minutes=59)))
def test_fixed_offset_datetime_carries_the_interpreters_timestamp(moment, offset):
    d = moment.replace(tzinfo=datetime.timezone(offset))
    whole = offset.days * 86400 + offset.seconds
    want = b"\x01\x1c" + velmor.encode_float(d.timestamp()) + velmor.pack(whole, 1, 0, 268435455.0, 100)[1:]
    assert velmor.pack(d, 1, 0, 268435455.0, 100) == want


def test_outputs_past_the_mapped_buffer_size_are_whole():
    # Past a few MiB the output buffer moves to a mapping of its own and
    # grows there, moved whole many times over 160 MiB; every byte written
    # before must still be in place.
    blob = os.urandom(1 << 20)
    parts = [blob] * 160
    stream = memoryview(velmor.pack(parts, 1, 0, 0.0, 0))
    head = b"\x13" + varint(len(blob))
    step = len(head) + len(blob)
    start = b"\x01\x0e" + varint(len(parts))  # header, list tag, count
    assert stream[: len(start)] == start and len(stream) == len(start) + step * len(parts)
    for at in range(len(start), len(stream), step):
        assert stream[at : at + len(head)] == head and stream[at + len(head) : at + step] == blob
