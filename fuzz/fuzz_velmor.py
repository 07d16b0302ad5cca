"""Fuzz harness for the readers: unpack, explains and decode_varint.

With atheris installed (pip install atheris) it runs under libFuzzer:

    python fuzz/fuzz_velmor.py -max_total_time=60 fuzz/corpus

Without atheris (or with --random SECONDS) it runs a plain mutation loop over
the same seeds, which is how it runs under the sanitizer build.

A failure is anything but the documented outcomes: unpack may raise only the
decoder's and the conversion's errors, explains never raises, and
decode_varint raises only ValueError; and unpack's two walks, the one that
builds the objects as it reads and the tree walk, give one outcome.
"""
import datetime
import os
import random
import re
import sys
import time
import zlib
import zoneinfo

# With the variable present as velmor loads, each unpack looks at it: "1"
# reads through the tree walk alone, which must agree with the building walk.
os.environ["VELMOR_TEST_TREE_WALK"] = "0"
import velmor  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from digest import OneProcessDump, outcome as dump_outcome  # noqa: E402

# What malformed or unconvertible input may raise out of unpack: the
# decoder's ValueErrors (UnicodeDecodeError among them), decompression's
# OSError, and what building the objects raises (unhashable keys,
# impossible offsets, zone keys that name nothing, timestamps out of range).
UNPACK_ERRORS = (ValueError, OSError, TypeError, OverflowError, RecursionError, KeyError,
                 zoneinfo.ZoneInfoNotFoundError, MemoryError)


def seeds():
    utc = datetime.timezone.utc
    values = [
        None, True, 0, 1, 1000, -5, 20000, 2**63 - 1, -(2**63 - 1), 1.5, -2.25, 0.1 + 0.2, float("inf"),
        "", "a", "ab" * 10, "é" * 40, "x" * 300, b"", b"\x00" * 5,
        [1, "ab", 300], ("x", "x"), {1, 2}, {"k": -5, "l": [1, 2, {"m": None}]},
        [20000, 20000, 1.5, 1.5, "rep", "rep"], tuple(range(12)), list(range(11)),
        datetime.datetime.fromtimestamp(1.5, utc),
        datetime.datetime.fromtimestamp(1.5, datetime.timezone(datetime.timedelta(hours=-5))),
        datetime.datetime.fromtimestamp(1.5, zoneinfo.ZoneInfo("Europe/Paris")),
        datetime.datetime(2020, 1, 2, 3, 4, 5),
        [[[[[]]]]], {"deep": [[{"a": (1, 2, [3])}]]},
    ]
    out = []
    for v in values:
        for fl, sl in ((268435455.0, 0), (0.0, 10), (1000.0, 16)):
            out.append(velmor.pack(v, 1, 0, fl, sl))
    return out


_DIGITS = re.compile(r"[0-9]+")


def _bisect_source(bits):
    # A tree of tests over the bits of h, one leaf per value: each leaf is
    # its own branch, so libFuzzer's coverage sees which values occurred.
    lines = ["def feature(h):"]

    def emit(depth, indent):
        pad = "    " * indent
        if depth == bits:
            lines.append(pad + "return 0")
            return
        lines.append(pad + f"if h & {1 << depth}:")
        emit(depth + 1, indent + 1)
        lines.append(pad + "else:")
        emit(depth + 1, indent + 1)

    emit(0, 1)
    return "\n".join(lines)


_ns = {}
exec(_bisect_source(10), _ns)
feature = _ns["feature"]


def observe(trace, outcome):
    # The readers are native code without coverage instrumentation; the
    # shapes of the trace lines (numbers removed) and the decoder's outcome
    # stand in for it, so inputs that reach new readers or messages are kept.
    prev = ""
    for line in trace.splitlines():
        shape = _DIGITS.sub("#", line.strip())
        feature(zlib.crc32((prev + shape).encode()) & 1023)
        prev = shape
    feature(zlib.crc32(outcome.encode()) & 1023)


def check(data):
    if not data:
        return
    mode, rest = data[0], data[1:]
    offset = mode >> 4 if mode & 8 else 1
    depth = (mode & 7) if mode & 128 else 0
    try:
        value, end = velmor.unpack(rest, offset, depth)
    except UNPACK_ERRORS as e:
        outcome = type(e).__name__ + _DIGITS.sub("#", str(e))[:40]
    else:
        assert end == len(rest), (end, len(rest))
        outcome = type(value).__name__
    walks_agree(rest, offset, depth)
    trace = velmor.explains(rest, offset, depth)
    assert isinstance(trace, str)
    observe(trace, outcome)
    try:
        n, used = velmor.decode_varint(rest, offset % 3)
    except ValueError:
        pass
    else:
        assert 1 <= used <= 10 and 0 <= n < 2**64


def walks_agree(rest, offset, depth):
    built = dump_outcome(velmor.unpack, rest, offset, depth, dump=OneProcessDump)
    os.environ["VELMOR_TEST_TREE_WALK"] = "1"
    try:
        tree = dump_outcome(velmor.unpack, rest, offset, depth, dump=OneProcessDump)
    finally:
        os.environ["VELMOR_TEST_TREE_WALK"] = "0"
    assert built == tree, (built, tree)


def mutate(rng, data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        if op == 0 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1:
            b.insert(rng.randrange(len(b) + 1), rng.randrange(256))
        elif op == 2 and b:
            del b[rng.randrange(len(b))]
        elif op == 3 and b:
            cut = rng.randrange(len(b))
            b = b[:cut]
        else:
            i = rng.randrange(len(b) + 1)
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 12)))
    return bytes(b)


def random_run(seconds, seed):
    rng = random.Random(seed)
    pool = [bytes([0]) + s for s in seeds()]
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        data = mutate(rng, rng.choice(pool))
        try:
            check(data)
        except BaseException:
            print("failing input:", data.hex(), file=sys.stderr)
            raise
        if rng.random() < 0.05:
            pool.append(data)
        runs += 1
    print(f"random fuzz: {runs} inputs in {seconds}s, no failure")


def write_corpus(path):
    os.makedirs(path, exist_ok=True)
    for i, s in enumerate(seeds()):
        with open(os.path.join(path, f"seed-{i:03d}"), "wb") as f:
            f.write(bytes([0]) + s)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--random":
        random_run(float(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 0)
        return
    if len(sys.argv) >= 3 and sys.argv[1] == "--write-corpus":
        write_corpus(sys.argv[2])
        return
    try:
        import atheris
    except ImportError:
        random_run(30, 0)
        return
    sys.setrecursionlimit(10000)
    global feature, observe
    feature = atheris.instrument_func(feature)
    observe = atheris.instrument_func(observe)
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
