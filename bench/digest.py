"""Digests of pack's output over the benchmark payloads and a set of edge
values, under several limit settings, plus the errors of refused inputs; and
of the decoder's side: what unpack makes of those streams (values, types,
which strs are one object), explains' traces, and the outcome of damaged
and hand-made streams.

An optimisation of the encoder or the decoder must leave every digest
unchanged:

    python bench/digest.py --write /tmp/before.json     # before the change
    python bench/digest.py --check /tmp/before.json     # after it

packf's output to an in-memory file is compared with pack's on the way, and
unpackf from a real file and unpack of a memoryview with unpack of bytes."""

import argparse
import datetime as dt
import hashlib
import io
import json
import math
import os
import random
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payloads  # noqa: E402

import velmor  # noqa: E402

# (max_depth, float_limit, string_length_limit)
SETTINGS = [
    (0, 268435455.0, 100),
    (0, 0.0, 0),
    (0, -1.0, -1),
    (0, 100.0, 15),
    (0, 1e30, 16),
    (0, float("nan"), 1000),
    (0, float("inf"), 1),
    (0, 2.0 ** 64, 250),
    (3, 268435455.0, 100),
    (8, 268435455.0, 100),
]


def refused():
    class NoOffset(dt.tzinfo):
        def utcoffset(self, d):
            return None

    class BadTs(dt.datetime):
        pass

    return {
        "frozenset": [1, frozenset()],
        "bytearray": bytearray(b"x"),
        "min_int": -(2 ** 63),
        "big_int": 2 ** 63,
        "surrogate": ["ok", "\ud800"],
        "depth2": [[1]],
        "no_offset": dt.datetime(2020, 1, 1, tzinfo=NoOffset()),
        "subclass": BadTs(2020, 1, 1),
        "date": dt.date(2020, 1, 1),
        "deep": [[[[[[[[1]]]]]]]],
    }


# --- the decoder's side --------------------------------------------------------

# The settings whose streams are decoded (a subset of SETTINGS: references,
# compression, short and long strings, no cache for floats).
DECODE_SETTINGS = [(0, 268435455.0, 100), (0, 0.0, 0), (0, 100.0, 15), (0, float("inf"), 1)]


class Dump:
    """A canonical text of a decoded value: every type and value exactly, in
    iteration order; and, apart, which strs are one object."""

    def __init__(self):
        self.values = hashlib.sha256()
        self.shared = hashlib.sha256()
        self.seen = {}

    def put(self, text):
        self.values.update(text.encode("utf-8", "surrogatepass"))
        self.values.update(b"\x00")

    def walk(self, x):
        t = type(x)
        if t is str:
            k = self.seen.setdefault(id(x), len(self.seen))
            self.shared.update(b"%d;" % k)
            self.put("s" + x)
        elif t is float:
            self.put("f" + (x.hex() if math.isfinite(x) else repr(x)))
        elif t in (int, bool) or x is None or t is bytes:
            self.put(t.__name__ + repr(x))
        elif t in (list, tuple, set):
            self.put("%s%d" % (t.__name__, len(x)))
            for item in x:
                self.walk(item)
        elif t is dict:
            self.put("dict%d" % len(x))
            for k, v in x.items():
                self.walk(k)
                self.walk(v)
        elif t is dt.datetime:
            z = x.tzinfo
            zone = "naive" if z is None else "%s %r utc=%s" % (type(z).__name__, z, z is dt.timezone.utc)
            self.put("dt %r fold=%d %s" % (x, x.fold, zone))
        else:
            self.put("?" + t.__name__ + repr(x))

    @classmethod
    def of(cls, x):
        d = cls()
        d.walk(x)
        return "%s shared:%s" % (d.values.hexdigest()[:32], d.shared.hexdigest()[:16])


class OneProcessDump(Dump):
    """The dump for comparing reads made in one process: a NaN hashes by its
    identity, so a set that holds one iterates in an order of addresses, and
    is walked here in the order of its items' texts instead."""

    def walk(self, x):
        if type(x) is set and any(map(has_nan, x)):
            self.put("set%d" % len(x))
            for item in sorted(x, key=lambda i: (type(i).__name__, repr(i))):
                self.walk(item)
        else:
            Dump.walk(self, x)


def has_nan(x):
    return (type(x) is float and x != x) or (type(x) is tuple and any(map(has_nan, x)))


def outcome(fn, *args, dump=Dump):
    """The dump of a call's value and end offset, or its error."""
    try:
        value, end = fn(*args)
    except BaseException as e:  # InternalError derives from BaseException
        return "%s: %s" % (type(e).__name__, e)
    return "%d %s" % (end, dump.of(value))


def via_file(stream):
    with tempfile.TemporaryFile() as f:
        f.write(stream)
        f.flush()
        return outcome(velmor.unpackf, f.fileno(), 1, 0)


def timestamp_streams():
    """Hand-made datetime streams: timestamps over the whole range of the
    calendar and beyond, fractions near microsecond boundaries, NaN and the
    infinities, and offsets of every size (tag 28), plus naive ones (tag 27)."""
    rnd = random.Random(7)
    stamps = [0.0, -0.0, 1e-7, 5e-7, 1.5e-6, -1e-7, -5e-7, 0.9999995, 1.0000005, -0.9999995, 86399.9999996,
              1234567890.123456, 1234567890.1234565, 1e9 + 0.5e-6, -1e9 - 0.5e-6, 253402300799.0,
              253402300799.9999995, 253402300800.0, -62135596800.0, -62135596800.5, -62135596801.0,
              -62135683200.0, 2 ** 31, -(2 ** 31), 2 ** 32, 2 ** 53, 1e18, -1e18, 1e300,
              float("nan"), float("inf"), float("-inf"), 5e-324, 951782400.0, 4107542400.0, 32503680000.0,
              -2208988800.0, -12219292800.0, 1709164800.25, 2147483647.75]
    stamps += [rnd.uniform(-6.3e10, 2.6e11) for _ in range(300)]
    stamps += [rnd.uniform(-4e9, 4e9) for _ in range(300)]
    stamps += [round(rnd.uniform(0, 2e9), rnd.randrange(0, 8)) for _ in range(300)]
    stamps += [rnd.randrange(-2 ** 36, 2 ** 36) + rnd.choice((0.0, 0.5e-6, 0.25, 0.5, 0.9999995, 1e-6))
               for _ in range(300)]
    offsets = [0, 1, -1, 3600, -18000, 19800, 45296, -45296, 86399, -86399, 86400, -86400, 2 ** 32 + 3600,
               -(2 ** 40), 16383, 16384, -16384, 50000, 30]
    out = []
    for i, ts in enumerate(stamps):
        f = b"\x0c" + struct.pack(">d", ts)
        out.append(b"\x00\x1b" + f)
        off = offsets[i % len(offsets)] if i % 3 else rnd.randrange(-86399, 86400)
        enc = velmor.encode_varint(abs(off))
        out.append(b"\x00\x1c" + f + (b"\x0a" if off >= 0 else b"\x0b") + enc)
    return out


def decoded():
    out = {}
    values = payloads.all_payloads()
    values.update(payloads.edge_payloads())
    # Records with aware datetimes: fixed offsets, utc and a named zone.
    zones = [dt.timezone.utc, dt.timezone(dt.timedelta(hours=2)), dt.timezone(dt.timedelta(hours=-7, minutes=-30))]
    aware = payloads.records(2000, seed=9)
    for i, row in enumerate(aware):
        row["created"] = row["created"].replace(tzinfo=zones[i % 3])
    values["records_aware"] = aware
    for name, value in values.items():
        for depth, flim, slim in DECODE_SETTINGS:
            key = "unpack/%s/%r/%d" % (name, flim, slim)
            try:
                b = velmor.pack(value, 1, depth, flim, slim)
            except Exception:
                continue
            got = outcome(velmor.unpack, b, 1, 0)
            out[key] = got
            if outcome(velmor.unpack, memoryview(b), 1, 0) != got:
                out[key + "/memoryview"] = "memoryview differs from bytes"
            if via_file(b) != got:
                out[key + "/unpackf"] = "unpackf differs from unpack"
            trace = velmor.explains(b, 1, 0)
            out["explains/%s/%r/%d" % (name, flim, slim)] = "%d %s" % (
                len(trace), hashlib.sha256(trace.encode("utf-8", "surrogatepass")).hexdigest())
    # Damaged streams: every cut and some changed bytes of a mixed sample.
    sample = velmor.pack(values["edge_mix"][:5] + [aware[:20]], 1, 0, 268435455.0, 30)
    rnd = random.Random(8)
    cuts = sorted(rnd.sample(range(1, len(sample)), min(len(sample) - 1, 600)))
    h = hashlib.sha256()
    for n in cuts:
        h.update(outcome(velmor.unpack, sample[:n], 1, 0).encode())
        h.update(velmor.explains(sample[:n], 1, 0).encode("utf-8", "surrogatepass"))
    out["damaged/cuts"] = h.hexdigest()
    h = hashlib.sha256()
    data = bytearray(sample)
    for _ in range(1500):
        i = rnd.randrange(1, len(data))
        was = data[i]
        data[i] = rnd.choice((0x00, 0x0E, 0x11, 0x1C, 0x1D, 0x28, 0x7F, 0xFF, was ^ 0x80, rnd.randrange(256)))
        h.update(outcome(velmor.unpack, bytes(data), 1, rnd.choice((0, 0, 3))).encode())
        data[i] = was
    out["damaged/changes"] = h.hexdigest()
    for i, s in enumerate(timestamp_streams()):
        out["timestamp/%04d" % i] = outcome(velmor.unpack, s, 1, 0)
    # Buffers that are not bytes: the same reads, or the same refusals.
    arr = __import__("array")
    stream = velmor.pack([1, "x" * 20, 2.5], 1, 0, 268435455.0, 100)
    kinds = {
        "bytearray": bytearray(stream), "list": list(stream), "tuple": tuple(stream),
        "mv": memoryview(stream), "mv_slice": memoryview(b"\xff" + stream + b"\xff")[1:-1],
        "mv_strided": memoryview(bytes(x for c in stream for x in (c, 0)))[::2],
        "mv_cast_h": memoryview(stream + b"\x00" * (len(stream) % 2)).cast("h"),
        "mv_cast_b": memoryview(stream).cast("b"), "mv_cast_c": memoryview(stream).cast("c"),
        "mv_2d": memoryview(stream[:len(stream) // 2 * 2]).cast("B", (2, len(stream) // 2)),
        "mv_0d": memoryview(b"\x00").cast("B", ()),
        "array_B": arr.array("B", stream), "array_b": arr.array("b", [min(c, 127) for c in stream]),
        "array_H": arr.array("H", list(stream)), "range": range(0, 3), "str": "\x00\x09", "dict": {},
        "none": None, "int": 5, "mv_bytearray": memoryview(bytearray(stream)),
    }
    released = memoryview(stream)
    released.release()
    kinds["mv_released"] = released
    for name, buf in kinds.items():
        out["buffer/%s" % name] = outcome(velmor.unpack, buf, 1, 0)
        try:
            trace = velmor.explains(buf, 1, 0)
            out["buffer/%s/explains" % name] = hashlib.sha256(trace.encode("utf-8", "surrogatepass")).hexdigest()
        except BaseException as e:
            out["buffer/%s/explains" % name] = "%s: %s" % (type(e).__name__, e)
    return out


def run():
    out = {}
    values = payloads.all_payloads()
    values.update(payloads.edge_payloads())
    for name, value in values.items():
        for depth, flim, slim in SETTINGS:
            key = "%s/%d/%r/%d" % (name, depth, flim, slim)
            try:
                b = velmor.pack(value, 1, depth, flim, slim)
            except Exception as e:
                out[key] = "%s: %s" % (type(e).__name__, e)
                continue
            f = io.BytesIO()
            velmor.packf(f, value, 1, depth, flim, slim)
            if f.getvalue() != b:
                out[key + "/packf"] = "packf differs from pack"
            out[key] = "%d %s" % (len(b), hashlib.sha256(b).hexdigest())
    for name, value in refused().items():
        for depth in (0, 2):
            try:
                b = velmor.pack(value, 1, depth, 268435455.0, 100)
                out["refused/%s/%d" % (name, depth)] = b.hex()
            except BaseException as e:  # InternalError derives from BaseException
                out["refused/%s/%d" % (name, depth)] = "%s: %s" % (type(e).__name__, e)
    out.update(decoded())
    return out


def main():
    # Set iteration order follows str hashes: fix the seed so digests repeat.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable] + sys.argv)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--write", metavar="FILE")
    g.add_argument("--check", metavar="FILE")
    args = ap.parse_args()
    got = run()
    if args.write:
        with open(args.write, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
        print("wrote %d digests to %s" % (len(got), args.write))
        return 0
    with open(args.check) as f:
        want = json.load(f)
    bad = sorted(k for k in set(want) | set(got) if want.get(k) != got.get(k))
    for k in bad[:30]:
        print("DIFF %s\n  want %s\n  got  %s" % (k, want.get(k), got.get(k)))
    print("%d digests, %d differ" % (len(got), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
