"""The values the benchmark packs: three public JSON corpora and synthetic
payloads. Everything is deterministic (fixed seeds) so that sizes and output
digests can be compared between runs and builds."""

import datetime as dt
import json
import os
import random
import string
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPORA = ("twitter.json", "citm_catalog.json", "canada.json")


def data_dir():
    """Where the corpora are: $VELMOR_BENCH_DATA, else shared/bench-data
    beside the repository (or beside its parent, for a worktree)."""
    env = os.environ.get("VELMOR_BENCH_DATA")
    if env:
        return Path(env)
    for base in (HERE.parent, HERE.parent.parent):
        cand = base.parent / "shared" / "bench-data"
        if cand.is_dir():
            return cand
    return HERE.parent.parent / "shared" / "bench-data"


def load_corpora():
    """{name: value} for every corpus file that is present."""
    out = {}
    d = data_dir()
    for name in CORPORA:
        p = d / name
        if p.is_file():
            with open(p, encoding="utf-8") as f:
                out[name.removesuffix(".json")] = json.load(f)
    return out


_WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
          "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa")


def records(n=5000, seed=1):
    """Rows of a table: repeated keys and enum-like strings, aware datetimes
    (UTC), small and large ints, prices with two places, nested tag lists."""
    rnd = random.Random(seed)
    base = dt.datetime(2024, 1, 1, 0, 0, 0, tzinfo=dt.timezone.utc)
    statuses = ("active", "pending", "closed", "archived")
    cities = ("Zürich", "Paris", "München", "Kraków", "Lisboa", "Oslo", "Dublin")
    rows = []
    for i in range(n):
        rows.append({
            "id": 100000 + i,
            "name": "user_%05d" % rnd.randrange(2000),
            "status": statuses[rnd.randrange(len(statuses))],
            "city": cities[rnd.randrange(len(cities))],
            "created": base + dt.timedelta(seconds=rnd.randrange(0, 365 * 86400)),
            "price": round(rnd.uniform(1, 500), 2),
            "qty": rnd.randrange(0, 40),
            "tags": [_WORDS[rnd.randrange(len(_WORDS))] for _ in range(rnd.randrange(0, 4))],
            "active": rnd.random() < 0.7,
            "note": None,
        })
    return rows


def float_array(n=100000, seed=2):
    """Measurements: full-precision doubles."""
    rnd = random.Random(seed)
    return [rnd.gauss(0.0, 100.0) for _ in range(n)]


def price_array(n=100000, seed=3):
    """Money-like floats with at most two decimal places."""
    rnd = random.Random(seed)
    return [round(rnd.uniform(0, 10000), 2) for _ in range(n)]


def int_array(n=100000, seed=4):
    """Mostly small counters, some ids and some negatives."""
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        r = rnd.random()
        if r < 0.5:
            out.append(rnd.randrange(0, 128))
        elif r < 0.8:
            out.append(rnd.randrange(-100000, 100000))
        else:
            out.append(rnd.randrange(0, 1 << 62))
    return out


def long_texts(n=200, seed=5):
    """Log-like documents of a few kilobytes built from a small vocabulary."""
    rnd = random.Random(seed)
    docs = []
    for i in range(n):
        lines = []
        for _ in range(rnd.randrange(40, 120)):
            w = " ".join(_WORDS[rnd.randrange(len(_WORDS))] for _ in range(rnd.randrange(3, 12)))
            lines.append("%05d INFO worker-%d: %s" % (i, rnd.randrange(8), w))
        docs.append("\n".join(lines))
    return docs


def synthetic():
    return {
        "records": records(),
        "floats": float_array(),
        "prices": price_array(),
        "ints": int_array(),
        "texts": long_texts(),
    }


def all_payloads():
    p = load_corpora()
    p.update(synthetic())
    return p


def edge_payloads():
    """Small values that reach every branch of the encoder; used by the
    output-digest check, not timed."""
    class Keyed(dt.tzinfo):
        key = "Europe/Paris"

        def utcoffset(self, d):
            return dt.timedelta(hours=1)

    class NoneKey(dt.tzinfo):
        key = None

        def utcoffset(self, d):
            return dt.timedelta(0)

    class Odd(dt.tzinfo):
        def __init__(self, key):
            self.key = key

        def utcoffset(self, d):
            return dt.timedelta(0)

    rnd = random.Random(6)
    floats = [0.0, -0.0, 1.0, -1.0, 1.5, -2.25, 1e-6, 1e-7, 0.1 + 0.2, 123.456, 1.005, 2.675,
              268435455.0, 268435456.0, 26843545.4, 26843545.5, 9.9, 10.0, 10.5, 100.0,
              float("nan"), float("inf"), float("-inf"), 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 1e15, 1e16, 1e17, 1e22, 1e23, 2.0 ** 53, 2.0 ** 63, 2.0 ** 64,
              18446744073709549568.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 1234567.891,
              9007199254740993.0, 4.35, 0.3, 1 / 3, 2 / 3, 999999.9999995, 0.0000005, 0.0000015]
    floats += [rnd.uniform(-1e6, 1e6) for _ in range(300)]
    floats += [round(rnd.uniform(-1e4, 1e4), rnd.randrange(0, 8)) for _ in range(600)]
    floats += [rnd.choice(floats) for _ in range(300)]
    ints = [0, 1, 13, 14, 15, 16, 20, 24, 50, 100, 1000, 1001, -1, -13, 127, 128, 16383, 16384,
            -16384, -16385, 2 ** 31, 2 ** 32, 2 ** 63 - 1, -(2 ** 63) + 1, 300]
    ints += [rnd.randrange(-(2 ** 40), 2 ** 40) for _ in range(400)]
    ints += [rnd.choice(ints) for _ in range(300)]
    strs = ["", "a", "k", "x" * 15, "y" * 16, "z" * 17, "abcdefghijklmnop", "é" * 8, "日本語テキスト",
            "\U0001F600" * 5, "a" * 250, "b" * 251, "c" * 1000, "Zürich", "word " * 40]
    strs += ["s%d" % i for i in range(300)]
    strs += ["".join(rnd.choice(string.ascii_letters) for _ in range(rnd.randrange(1, 300)))
             for _ in range(200)]
    strs += [rnd.choice(strs) for _ in range(300)]
    utc = dt.timezone.utc
    dts = [dt.datetime(2020, 5, 17, 12, 30, 15, 500000), dt.datetime(1970, 1, 1, tzinfo=utc),
           dt.datetime(2021, 3, 4, 5, 6, 7, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
           dt.datetime(2021, 3, 4, 5, 6, 7, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
           dt.datetime(2021, 3, 4, 5, 6, 7, tzinfo=dt.timezone(-dt.timedelta(seconds=30.5))),
           dt.datetime(2022, 1, 1, tzinfo=Keyed()), dt.datetime(2022, 1, 1, tzinfo=NoneKey())]
    # Zone keys share the string cache with plain strings, either way round.
    for key in ("Zürich/日本", "a\ud800b", "x" * 250, "y" * 251, "", 17):
        z = dt.datetime(2022, 6, 1, tzinfo=Odd(key))
        text = key if isinstance(key, str) else str(key)
        lossy = text.replace("\ud800", "\ufffd" * 3)
        dts += [z, lossy, z, "Europe/Paris", "None", lossy]
    try:
        import zoneinfo
        dts.append(dt.datetime(2023, 7, 1, 8, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")))
    except Exception:
        pass
    # Aware datetimes of every zone kind, over the whole range of years, with
    # and without microseconds and fold; and naive ones beside them.
    zones = [utc, dt.timezone(dt.timedelta(0)), dt.timezone(dt.timedelta(hours=-5), "EST"),
             dt.timezone(dt.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999)),
             dt.timezone(-dt.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999)),
             dt.timezone(dt.timedelta(microseconds=1)), dt.timezone(-dt.timedelta(microseconds=1)),
             dt.timezone(dt.timedelta(minutes=-30, seconds=-15, microseconds=-250000)), Keyed(), NoneKey(),
             Odd("Asia/Tokyo")]
    try:
        import zoneinfo
        zones += [zoneinfo.ZoneInfo("Europe/Paris"), zoneinfo.ZoneInfo("America/New_York")]
    except Exception:
        pass
    moments = [dt.datetime(1, 1, 1), dt.datetime(1, 1, 2, 3, 4, 5, 6), dt.datetime(1600, 2, 29, 23, 59, 59, 999999),
               dt.datetime(1685, 6, 1, 0, 0, 0, 1), dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
               dt.datetime(1970, 1, 1), dt.datetime(1970, 1, 1, 0, 0, 0, 1), dt.datetime(2000, 2, 29, 12),
               dt.datetime(2024, 3, 31, 2, 30), dt.datetime(2024, 10, 27, 2, 30, fold=1),
               dt.datetime(2255, 6, 5, 23, 47, 34, 740992), dt.datetime(2256, 1, 1, 0, 0, 0, 3),
               dt.datetime(9999, 12, 30, 0, 0, 0, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999)]
    moments += [dt.datetime(rnd.randrange(1, 10000), rnd.randrange(1, 13), rnd.randrange(1, 29),
                            rnd.randrange(24), rnd.randrange(60), rnd.randrange(60),
                            rnd.choice((0, rnd.randrange(10 ** 6)))) for _ in range(150)]
    zoned = []
    for i, m in enumerate(moments):
        for z in zones:
            if (m.year == 1 and z.utcoffset(None) is not None and z.utcoffset(None) > dt.timedelta(0)) or \
               (m.year == 9999 and m.month == 12 and m.day == 31):
                continue  # timestamp() would leave the range of a datetime
            if isinstance(z, dt.timezone) or i % 5 == 0:
                zoned.append(m.replace(tzinfo=z))
    naive = [m for m in moments if 1970 <= m.year <= 2200]
    # Long strings met again after the string cache is full, and long ones
    # (over 250 bytes) met again at any time, compressed and plain, between
    # writes large enough to reach a file object's write().
    fill = ["fill%03d" % i for i in range(260)]
    longs = ["long text %d " % i * (3 + i) for i in range(40)] + ["q" * 300, "r" * 5000, "w" * 20000]
    plain = ["".join(rnd.choice(string.ascii_letters) for _ in range(n)) for n in (120, 251, 400)]
    repeats = fill + longs + plain
    for i in range(300):
        repeats.append(rnd.choice(longs + plain))
        if i % 50 == 0:
            repeats.append(b"y" * 9000)
    nested = [[], [None], [None] * 10, [None] * 11, (), (None,), (1, 2), (None,) * 5, (None,) * 6,
              set(), {1}, {"a", "b", 3}, {}, {"a": 1}, {2: 0, 1: 0}, {"k": "k"}, [16384, 16384],
              b"", b"\x00", b"x" * 20000, True, False, None, [[[[[]]]]], {"d": {"e": {"f": [1, (2, 3)]}}}]
    return {
        "edge_floats": floats,
        "edge_ints": ints,
        "edge_strs": strs,
        "edge_dts": dts,
        "edge_nested": nested,
        "edge_mix": [floats[:100], ints[:100], strs[:100], dts, nested] * 3,
        "edge_zoned": zoned,
        "edge_naive": naive,
        "edge_repeats": repeats,
        "edge_repeats_after": [fill, zoned[:300], repeats, longs[::-1]],
    }
