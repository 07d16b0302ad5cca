"""The decoder's two walks, the one that builds the objects while it reads
and the one through a value tree, give the same outcome for any stream:
the same value (types included), the same strs shared, the same error type
and text. A long-lived child, which had VELMOR_TEST_TREE_WALK when it loaded
velmor, reads each stream both ways, and once more by the building walk
alone, to tell whether that walk read it or handed it on; the parent
compares, so hypothesis shrinks there."""

import datetime
import os
import pickle
import subprocess
import sys
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmor
import helpers

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")

# Reads (stream, offset, max_depth) requests from stdin and answers, for
# unpack and unpackf, the outcome under the building walk and under the
# tree walk. An outcome is the end offset and the digest's dump of the value
# (types, values, which strs are one object), or the error's type and text.
CHILD = r"""
import os, pickle, sys, tempfile
os.environ["VELMOR_TEST_TREE_WALK"] = "0"
import datetime, velmor
sys.path.insert(0, sys.argv[1])
from digest import OneProcessDump

# The first datetime a process reads is left to the tree walk (it imports
# the datetime module's API); read one now, so that the building walk can
# take every stream that follows.
velmor.unpack(velmor.pack(datetime.datetime(2000, 1, 1), 1, 0, 0.0, 0), 1, 0)

def outcome(fn, *args):
    try:
        value, end = fn(*args)
    except BaseException as e:
        return ("raised", type(e).__name__, str(e)), None
    return ("read", end, OneProcessDump.of(value)), value

def both(fn, *args):
    os.environ["VELMOR_TEST_TREE_WALK"] = "0"
    built = outcome(fn, *args)
    os.environ["VELMOR_TEST_TREE_WALK"] = "1"
    tree = outcome(fn, *args)
    os.environ["VELMOR_TEST_TREE_WALK"] = "2"
    alone = outcome(fn, *args)
    os.environ["VELMOR_TEST_TREE_WALK"] = "0"
    same = built[0] == tree[0]
    # The values themselves only when they differ, to show how.
    return (built[0], tree[0], alone[0] == built[0],
            None if same else (repr(built[1])[:4000], repr(tree[1])[:4000]))

stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
while True:
    try:
        stream, offset, max_depth = pickle.load(stdin)
    except EOFError:
        break
    with tempfile.TemporaryFile() as f:
        f.write(stream)
        f.flush()
        answer = {"unpack": both(velmor.unpack, stream, offset, max_depth),
                  "unpackf": both(velmor.unpackf, f.fileno(), offset, max_depth)}
    pickle.dump(answer, stdout)
    stdout.flush()
"""


class Reader:
    """The child, started again when a stream ended it."""

    def __init__(self):
        self.proc = None

    def start(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        env.pop("VELMOR_TEST_TREE_WALK", None)
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, BENCH], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)

    def ask(self, stream, offset, max_depth):
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        try:
            pickle.dump((stream, offset, max_depth), self.proc.stdin)
            self.proc.stdin.flush()
            return pickle.load(self.proc.stdout)
        except (EOFError, BrokenPipeError):
            code = self.proc.wait()
            self.proc = None
            pytest.fail("the reader ended (%s) on %s at %d, max_depth %d" % (code, stream.hex(), offset, max_depth))

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()


@pytest.fixture(scope="module")
def reader():
    r = Reader()
    yield r
    r.close()


# Small pools, so that values repeat and the caches give references.
WORDS = ["", "a", "id", "name", "é", "ζήτα", "fifteen_chars__", "x" * 64, "y" * 65, "z" * 251, "ab" * 150]
NUMBERS = [20000, -70000, 2**40, -(2**63 - 1), 2**63 - 1, 7, -1, 0]
REALS = [0.1, -2.5, 1e300, 0.1234567891, 3.0, float("inf"), float("nan"), 123456.75]
ZONES = [zoneinfo.ZoneInfo("UTC"), zoneinfo.ZoneInfo("Europe/Paris"), datetime.timezone.utc,
         datetime.timezone(datetime.timedelta(hours=-5)), None]

WHEN = st.datetimes(min_value=datetime.datetime(1950, 1, 1), max_value=datetime.datetime(2090, 1, 1))
DATETIMES = st.builds(lambda d, z: d.replace(tzinfo=z), WHEN, st.sampled_from(ZONES))


def mostly(pool, other):
    return st.one_of(st.sampled_from(pool), st.sampled_from(pool), other)


TEXTS = mostly(WORDS, st.text(max_size=20) | st.text(alphabet="ab", min_size=100, max_size=300))
INTS = mostly(NUMBERS, st.integers(-(2**63 - 1), 2**63 - 1))
FLOATS = mostly(REALS, st.floats())
KEYS = st.one_of(TEXTS, INTS, FLOATS, st.none(), st.booleans())
LEAVES = st.one_of(st.none(), st.booleans(), INTS, FLOATS, TEXTS, st.binary(max_size=20), DATETIMES)
# rows: the same keys again and again, with leaves read both ways
VALUES = helpers.nested_values(LEAVES, KEYS, small=5, max_leaves=25, rows=True)


def filler():
    # More than the 255 entries of each cache, met by both ways of reading
    # (list items, dict keys), then some of them again: if one way missed an
    # offer, a reference reads back a later entry (none refers back before
    # the repeats, where a missing entry would end the building walk).
    # What follows meets full caches: new texts, floats and ints are
    # literals again, earlier ones still references.
    parts = []
    for i in range(300):
        w, f, n = "w%03d" % i, i + 0.5, 100000 + i
        parts.append([w, f, n] if i % 2 else {n: w, f: None})
    return parts + parts[:40]


FILLER = filler()


# Byte edits that damage, cut or lengthen a stream (helpers.edit).
EDITS = st.tuples(
    st.sampled_from(["set", "insert", "delete", "truncate", "append"]), st.integers(1, 10**6), st.integers(0, 255)
)


@st.composite
def streams(draw):
    """A stream, and whether it is pack's own output, unchanged."""
    if draw(st.integers(0, 9)) == 0:
        return bytes([1]) + draw(st.binary(max_size=40)), False
    value = draw(VALUES)
    if draw(st.booleans()):
        value = [value, FILLER, draw(VALUES)]
    float_limit = draw(st.sampled_from([268435455.0, 0.0, 1000.0]))
    string_limit = draw(st.sampled_from([0, 1, 10, 100]))
    edits = draw(st.lists(EDITS, max_size=3))
    return helpers.edit(velmor.pack(value, 1, 0, float_limit, string_limit), edits), not edits


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(streams(), st.sampled_from([0, 0, 1, 2, 3, 5, 8]), st.sampled_from([1, 1, 1, 0, 2]))
def test_both_walks_give_one_outcome(reader, stream, max_depth, offset):
    stream, pristine = stream
    for entry, (built, tree, building_ran, values) in reader.ask(stream, offset, max_depth).items():
        assert built == tree, (entry, values)
        # What pack writes, the building walk reads itself (these values
        # hash no zoned datetime): a twin that always handed the call on
        # would pass the comparison alone.
        if pristine and offset == 1 and built[0] == "read":
            assert building_ran, entry


def rows_after_full_cache():
    # 300 texts fill the string cache, so that later keys are literals again;
    # the rows' values are every kind of leaf, short float lists and dicts.
    filler = ["w%03d" % i for i in range(300)]
    keys = ["k", "id", "name9", "fifteen_chars__", "sixteen_chars___", "x" * 64, "y" * 65, "w001"]
    leaves = [2.5, 0.1234567891, 7, 123456, -98765, None, "w001", "fresh", True, b"b", 1e300,
              [0.1234567891, -2.5e-300], [0.5, 1.25, 3.0], [7, 8.5], [], {}, (), set(), {"in": [0.3, 0.7]},
              ("t", 1), [[], [{}]]]
    rows = [{k: leaves[(i + j) % len(leaves)] for j, k in enumerate(keys)} for i in range(40)]
    for i, row in enumerate(rows):
        # floats first met in a short list, and referred back to later
        row["pair"] = [i + 0.1234567891, (i + 1) * -2.5e-300]
        row["again"] = i - 1 + 0.1234567891
    return [filler, rows, {"w002": rows[:3]}]


@pytest.mark.parametrize("float_limit", [268435455.0, 0.0])
@pytest.mark.parametrize("max_depth", [0, 5, 6, 7])
def test_rows_after_a_full_cache(reader, float_limit, max_depth):
    # Keys that are literals again once the string cache is full, read by
    # the building walk itself, or refused alike at the depths that cut
    # into the rows.
    value = rows_after_full_cache()
    stream = velmor.pack([value, None], 1, 0, float_limit, 100)
    for entry, (built, tree, building_ran, values) in reader.ask(stream, 1, max_depth).items():
        assert built == tree, (entry, values)
        if built[0] == "raised":
            assert built[1] == "ValueError" and max_depth in (5, 6), built
        else:
            assert built[1] == len(stream) and building_ran, entry
    if max_depth not in (5, 6):
        assert velmor.unpack(stream, 1, max_depth)[0] == [value, None]
