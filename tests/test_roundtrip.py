"""Every supported value reads back as it was written, in memory and through
a file, under a spread of float and string limits."""

import datetime
import math
import os
import struct
import tempfile
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmor
import helpers

I64 = st.integers(min_value=-(2**63 - 1), max_value=2**63 - 1)
FLOATS = st.floats(allow_nan=False)
FLOAT_LIMITS = st.sampled_from([0.0, 1.0, 1000.0, 268435455.0, 1e300, math.inf, math.nan, -5.0])
STRING_LIMITS = st.sampled_from([0, 1, 15, 16, 100, 10000, -3])

UTC_ZONE = zoneinfo.ZoneInfo("UTC")
# fromtimestamp gives back every microsecond within these years
WHEN = st.datetimes(min_value=datetime.datetime(1900, 1, 1), max_value=datetime.datetime(2100, 1, 1))
OFFSETS = st.integers(min_value=-86399, max_value=86399).map(lambda s: datetime.timezone(datetime.timedelta(seconds=s)))


def aware(tz_strategy):
    return st.builds(lambda dt, tz: dt.replace(tzinfo=tz), WHEN, tz_strategy)


DATETIMES = st.one_of(
    aware(OFFSETS),
    aware(st.just(datetime.timezone.utc)),
    aware(st.just(UTC_ZONE)),
    # naive datetimes come back in local time, which is only exact without DST
    *([WHEN] if datetime.datetime(2000, 1, 1).astimezone().utcoffset() ==
      datetime.datetime(2000, 7, 1).astimezone().utcoffset() else []),
)

HASHABLE_LEAVES = st.one_of(st.none(), st.booleans(), I64, FLOATS, st.text(), st.binary(), DATETIMES)
HASHABLE = st.recursive(HASHABLE_LEAVES, lambda inner: st.lists(inner, max_size=4).map(tuple), max_leaves=8)
LEAVES = HASHABLE_LEAVES | st.text(alphabet="ab", min_size=200, max_size=400)  # long repetitive text compresses
VALUES = helpers.nested_values(LEAVES, HASHABLE, small=6, max_leaves=40)


def canon(x):
    """A structure that compares equal only for the same types, the same
    values and the same order; a negative zero reads back as zero."""
    t = type(x)
    if t is float:
        return ("float", struct.pack(">d", 0.0 if x == 0.0 else x))
    if t in (list, tuple):
        return (t.__name__, [canon(i) for i in x])
    if t is dict:
        return ("dict", [(canon(k), canon(v)) for k, v in x.items()])
    if t is set:
        return ("set", sorted(repr(canon(i)) for i in x))
    if t is datetime.datetime:
        # fold has no meaning under a fixed offset, nor in a local time without DST
        return ("datetime", x.replace(fold=0), x.utcoffset(), repr(x.tzinfo))
    return (t.__name__, x)


@settings(max_examples=400, deadline=None)
@given(VALUES, FLOAT_LIMITS, STRING_LIMITS, st.integers(0, 255))
def test_roundtrip_memory(value, float_limit, string_limit, protocol):
    packed = velmor.pack(value, protocol, 0, float_limit, string_limit)
    assert packed[0] == protocol
    got, end = velmor.unpack(packed, 1, 0)
    assert end == len(packed)
    assert canon(got) == canon(value)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(VALUES, FLOAT_LIMITS, STRING_LIMITS)
def test_roundtrip_file(value, float_limit, string_limit):
    with tempfile.TemporaryFile() as f:
        velmor.packf(f, value, 1, 0, float_limit, string_limit)
        f.flush()
        size = f.tell()
        got, end = velmor.unpackf(f.fileno(), 1, 0)
        assert f.tell() == size
    assert end == size
    assert canon(got) == canon(value)


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=True), FLOAT_LIMITS)
def test_float_roundtrip_bit_exact(x, float_limit):
    got = velmor.unpack(velmor.pack(x, 1, 0, float_limit, 0), 1, 0)[0]
    assert struct.pack(">d", got) == struct.pack(">d", 0.0 if x == 0.0 else x)


@pytest.mark.parametrize("bits", ["7FF8000000000000", "FFF8000000000000", "7FF0000000000001", "7FFFFFFFFFFFFFFF"])
def test_nan_roundtrip_keeps_bits(bits):
    x = struct.unpack(">d", bytes.fromhex(bits))[0]
    got = velmor.unpack(velmor.pack([x, x], 1, 0, 268435455.0, 100), 1, 0)[0]
    assert [struct.pack(">d", g).hex().upper() for g in got] == [bits, bits]


def test_negative_zero_reads_as_zero():
    got = velmor.unpack(velmor.pack([-0.0, 0.0], 1, 0, 268435455.0, 100), 1, 0)[0]
    assert [math.copysign(1.0, g) for g in got] == [1.0, 1.0]


@pytest.mark.parametrize("n", [0, 1, 16383, 16384, 2**31, 2**63 - 1])
@pytest.mark.parametrize("sign", [1, -1])
def test_int_edges(n, sign):
    value = [sign * n] * 3
    assert velmor.unpack(velmor.pack(value, 1, 0, 0.0, 0), 1, 0)[0] == value


def test_full_caches_keep_reading():
    # More than 255 distinct cacheable values of each kind, each repeated.
    strings = [f"text number {i}" for i in range(300)]
    floats = [i + 0.25 for i in range(300)]
    ints = [100000 + i for i in range(300)]
    value = [strings, floats, ints, strings, floats, ints]
    for float_limit in (0.0, 268435455.0):
        packed = velmor.pack(value, 1, 0, float_limit, 100)
        assert velmor.unpack(packed, 1, 0)[0] == value


def test_zone_datetime_roundtrip():
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    value = [datetime.datetime(2021, 7, 1, 12, 30, tzinfo=paris), datetime.datetime(2021, 1, 1, tzinfo=paris)]
    got = velmor.unpack(velmor.pack(value, 1, 0, 268435455.0, 100), 1, 0)[0]
    assert got == value and all(g.tzinfo is paris for g in got)
    assert [g.utcoffset() for g in got] == [v.utcoffset() for v in value]


def test_corpora_roundtrip(corpus):
    packed = velmor.pack(corpus, 1, 0, 268435455.0, 100)
    assert velmor.unpack(packed, 1, 0) == (corpus, len(packed))
    with tempfile.TemporaryFile() as f:
        f.write(packed)
        f.flush()
        assert velmor.unpackf(f.fileno(), 1, 0) == (corpus, len(packed))


@pytest.fixture(params=["twitter.json", "citm_catalog.json", "canada.json"])
def corpus(request):
    from helpers import load_corpus

    return load_corpus(request.param)
