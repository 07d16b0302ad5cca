"""Digests of pack's output over the benchmark payloads and a set of edge
values, under several limit settings, plus the errors of refused inputs.

An optimisation of the encoder must leave every digest unchanged:

    python bench/digest.py --write /tmp/before.json     # before the change
    python bench/digest.py --check /tmp/before.json     # after it

packf's output to an in-memory file is compared with pack's on the way."""

import argparse
import datetime as dt
import hashlib
import io
import json
import os
import sys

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
