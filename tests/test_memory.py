"""Memory limits: running out raises MemoryError quietly in every engine, and
a call's reservations and inflated text stay in proportion to its input."""

import os
import textwrap

import pytest

import velmor
import helpers

SANITIZED = helpers.SANITIZED

# Child prelude: the stream builders, an address-space limit counted from
# what the child already uses, and a report of processor time and peak
# memory.
PRELUDE = """
import json, os, resource, sys, tempfile, time, zlib, velmor
from helpers import fd_of, varint

def limit_address_space(extra):
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def outcome(call):
    start, rss = time.process_time(), peak_rss()
    try:
        result = call()
        kind, text = "ok", result[-200:] if isinstance(result, str) else ""
    except BaseException as e:
        kind, text = type(e).__name__, str(e)
    print(json.dumps({"kind": kind, "text": text, "seconds": time.process_time() - start,
                      "grown": peak_rss() - rss}))
"""


# A valid stream of forty million None (whose list alone takes 320 MB), and
# one that declares 2^40 items and holds forty million.
NONES = 'b"\\x01\\x0e" + varint(40_000_000) + bytes(40_000_000)'
DECLARED = 'b"\\x01\\x0e" + varint(1 << 40) + bytes(40 << 20)'

ENGINES = {
    "unpack": "velmor.unpack(data, 1, 0)",
    "explains": "velmor.explains(data, 1, 0)",
    "explain": "velmor.explain(fd_of(data), open(os.devnull, 'w'), 1, 0)",
}


# explain keeps nothing of the items it has read (see the flat-memory test
# below), so these streams no longer exhaust it.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer needs more address space")
@pytest.mark.parametrize("stream", [NONES, DECLARED], ids=["valid", "declared-2^40"])
@pytest.mark.parametrize("engine", ["explains", "unpack"])
def test_out_of_memory_is_a_quiet_memory_error(engine, stream):
    got, child = helpers.child_report(f"""
        data = {stream}
        limit_address_space(256 << 20)
        outcome(lambda: {ENGINES[engine]})
        """, prelude=PRELUDE)
    assert got["kind"] == "MemoryError", got
    assert child.stderr == ""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer needs more address space")
def test_pack_out_of_memory_is_a_quiet_memory_error():
    got, child = helpers.child_report("""
        value = [bytes(64 << 20)] * 8
        limit_address_space(256 << 20)
        outcome(lambda: velmor.pack(value, 1, 0, 0.0, 0))
        """, prelude=PRELUDE)
    assert got["kind"] == "MemoryError", got
    assert child.stderr == ""


# Thousands of nested lists, each declaring 2^40 items, around a 1 MiB run
# of None: every level used to reserve room for all the bytes left.
NESTED = 'b"\\x01" + (b"\\x0e" + varint(1 << 40)) * 2000 + bytes(1 << 20)'


@pytest.mark.parametrize("engine", ["unpack", "explains"])
def test_nested_huge_counts_fail_quickly_in_proportion(engine):
    got, _ = helpers.child_report(f"""
        data = {NESTED}
        outcome(lambda: {ENGINES[engine]})
        """, prelude=PRELUDE)
    size = 1 << 20
    if engine == "unpack":
        assert got["kind"] == "ValueError", got
        assert got["text"] == f"[DATA] Data corrupted at offset {size + 2000 * 7 + 1}"
    else:
        assert got["kind"] == "ok", got
        assert got["text"].endswith(f"[ERROR] Parsing stopped: No data at offset {size + 2000 * 7 + 1}\n")
    # The tree of a 1 MiB input (32-byte nodes) and, for explains, its trace.
    bound = (160 if engine == "unpack" else 640) << 20
    assert got["grown"] < bound, got
    assert got["seconds"] < 10, got


# Forty compressed strings, each inflating to just under 64 MiB: 2.5 MB of
# input that used to cost more than 5 GiB. The inflated text of one call
# may take half of the memory left (here under a 1 GiB address-space limit).
MANY_COMPRESSED = """
        one = zlib.compress(b"a" * ((64 << 20) - 1), 6)
        data = b"\\x01\\x0e" + varint(40) + (b"\\x28" + varint(len(one)) + one) * 40
        del one
        """


@pytest.mark.skipif(SANITIZED, reason="the sanitizer needs more address space")
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_many_compressed_strings_share_one_budget(engine):
    got, child = helpers.child_report(MANY_COMPRESSED + f"""
        limit_address_space(1 << 30)
        outcome(lambda: {ENGINES[engine]})
        """, prelude=PRELUDE)
    text = "the inflated string does not fit in the available memory"
    if engine == "unpack":
        # The forty equal streams are inflated once, but each is a str of
        # its own, charged as if inflated again.
        assert got["kind"] == "MemoryError" and got["text"] == text, got
    elif engine == "explains":
        assert got["kind"] == "ok" and got["text"].endswith(f"[ERROR] Parsing stopped: {text}\n"), got
    else:
        assert got["kind"] == "ok", got
    assert got["grown"] < 768 << 20, got
    assert got["seconds"] < 10, got
    assert child.stderr == ""


def test_long_compressible_strings_from_pack_always_read_back():
    # Three texts of 100 MiB: past the always-allowed total, the call's
    # budget is measured, and memory here allows them.
    value = ["a" * (100 << 20), "b" * (100 << 20), "c" * (100 << 20)]
    packed = velmor.pack(value, 1, 0, 0.0, 16)
    assert len(packed) < 1 << 20
    assert velmor.unpack(packed, 1, 0) == (value, len(packed))
    trace = velmor.explains(packed, 1, 0)
    assert trace.count("String with len=104857600 parsed") == 3


@pytest.mark.skipif(SANITIZED, reason="the sanitizer needs more address space")
def test_repeats_of_one_compressed_text_count_against_the_budget():
    # A hundred copies of one 4 MiB text: 400 KB of input, 400 MiB of strs,
    # which the address space would hold but the budget does not allow.
    got, child = helpers.child_report("""
        one = zlib.compress(b"a" * (4 << 20), 9)
        data = b"\\x01\\x0e" + varint(100) + (b"\\x28" + varint(len(one)) + one) * 100
        limit_address_space(512 << 20)
        outcome(lambda: velmor.unpack(data, 1, 0))
        """, prelude=PRELUDE)
    assert got["kind"] == "MemoryError", got
    assert got["text"] == "the inflated string does not fit in the available memory", got
    assert got["grown"] < 320 << 20, got
    assert child.stderr == ""


def resident_in_child(call, setup="", env=None):
    """The resident memory of `call` in a child, over what the child held
    after `setup`: its peak, and what stays once its result is dropped."""
    result = helpers.run_child(env=env, code=textwrap.dedent(setup) + textwrap.dedent(f"""
        import os, velmor
        def rss(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) << 10
        open("/proc/self/clear_refs", "w").write("5")  # the peak starts again here
        start = rss("VmRSS")
        result = {call}
        del result
        print(rss("VmHWM") - start, rss("VmRSS") - start)
        """))
    peak, kept = result.stdout.split()[-2:]
    return int(peak), int(kept)


# Two million ints (a 7 MiB file whose tree of items took 130 MiB), and 16 Ki
# texts of 4 KiB (a 64 MiB file, every text of which the tree copied).
FLAT_VALUES = {
    "ints": lambda: list(range(2_000_000)),
    "long-strs": lambda: [f"{i:08}" + "x" * 4088 for i in range(1 << 14)],
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("value", sorted(FLAT_VALUES))
def test_explain_memory_stays_flat_over_a_long_file(value, tmp_path):
    # The trace keeps nothing of the items it has read, and the pages of the
    # file it is done with leave the resident set.
    path = tmp_path / "stream"
    path.write_bytes(velmor.pack(FLAT_VALUES[value](), 1, 0, 0.0, 0))
    grown, _ = resident_in_child(f'velmor.explain(os.open({str(path)!r}, os.O_RDONLY), open(os.devnull, "w"), 1, 0)')
    assert grown < 32 << 20, grown


# Readers of a 64 MiB bytes value: an exact bytes input is read in place, so
# the call holds no second copy of it; only unpack's result is that size.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("call, bound", [
    ("velmor.unpack(data, 1, 0)", 80 << 20),
    ("velmor.explains(data, 1, 0)", 16 << 20),
    ("velmor.decode_varint(data, 1)", 16 << 20),
])
def test_exact_bytes_input_is_not_copied(call, bound):
    # The stream is made by hand: heap pages that pack left could hide a copy.
    head = b"\x01\x13" + helpers.varint(64 << 20)
    grown, _ = resident_in_child(call, setup=f"data = {head!r} + bytes(64 << 20)")
    assert grown < bound, grown


# A call that grew its buffers far used to leave their pages resident for
# good: the heap kept what the growth freed (above 100 MiB here).
@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("call", ["velmor.pack(value, 1, 0, 0.0, 0)", "velmor.explains(stream, 1, 0)"])
def test_heap_gives_back_what_a_call_freed(call):
    _, kept = resident_in_child(call, setup="""
        import velmor
        value = [i.to_bytes(4, "little") * 256 for i in range(48 << 10)]  # 48 MiB packed
        stream = velmor.pack(list(range(300_000)), 1, 0, 0.0, 0)  # a 45 MB trace
        """)
    assert kept < 16 << 20, kept


# Compressed texts: one of 96 MiB, and 48 distinct ones of 2 MiB. Each was
# held three times: inflated, copied into the call's arena and made into its
# str (and from a file, its compressed bytes once more). Now the str is made
# from the inflated bytes, so a call holds its result, the largest text once
# more, and a bounded rest; from a file, the file's pages besides.
COMPRESSED_TEXTS = {
    "one": (96 << 20, 96 << 20, """
        z = zlib.compress(string.ascii_letters.encode() * ((96 << 20) // 52), 6)
        data = b"\\x01\\x28" + varint(len(z)) + z
        """),
    "many": (96 << 20, 2 << 20, """
        z = [zlib.compress(b"%02d" % i + string.ascii_letters.encode() * ((2 << 20) // 52), 6) for i in range(48)]
        data = b"\\x01\\x0e" + varint(48) + b"".join(b"\\x28" + varint(len(p)) + p for p in z)
        """),
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("engine", ["unpack", "unpackf", "explains"])
@pytest.mark.parametrize("texts", sorted(COMPRESSED_TEXTS))
def test_compressed_texts_are_held_once(texts, engine, tmp_path):
    result, largest, make = COMPRESSED_TEXTS[texts]
    path = tmp_path / "stream"
    setup = "import os, string, zlib\nfrom helpers import varint\n" + textwrap.dedent(make) + textwrap.dedent(f"""
        open({str(path)!r}, "wb").write(data)
        fd = os.open({str(path)!r}, os.O_RDONLY)
        """)
    call = {"unpack": "velmor.unpack(data, 1, 0)", "unpackf": "velmor.unpackf(fd, 1, 0)",
            "explains": "velmor.explains(data, 1, 0)"}[engine]
    grown, _ = resident_in_child(call, setup)
    bound = largest + (32 << 20) + (0 if engine == "explains" else result)
    if engine == "unpackf":
        bound += path.stat().st_size
    assert grown < bound, (grown, bound)


# The module's heap keeps the address space of its arenas for good, only
# giving back their pages: large blocks (compressed texts held over a call,
# a tree of millions of nodes) now live in mappings of their own, which go
# back whole. Under an address-space limit, what a call left reserved used
# to make a later allocation fail.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
def test_calls_give_back_their_address_space():
    got, child = helpers.child_report("""
        import datetime, zoneinfo
        def vm():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) << 10
        texts = b"".join(b"\\x28" + varint(len(z := zlib.compress(b"%d" % i + bytes(63 << 20), 6))) + z
                         for i in range(8))
        texts = b"\\x01\\x0e" + varint(8) + texts
        zoned = datetime.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
        tree = velmor.pack([{zoned}, [None] * 4_000_000], 1, 0, 0.0, 0)  # a set's zone: the tree walk
        velmor.unpack(velmor.pack(zoned, 1, 0, 0.0, 0), 1, 0)
        start = vm()
        grown = []
        for data in (texts, tree, texts, tree):
            velmor.unpack(data, 1, 0)
            grown.append(vm() - start)
        resource.setrlimit(resource.RLIMIT_AS, (start + (700 << 20), resource.RLIM_INFINITY))
        bytearray(500 << 20)
        print(json.dumps(grown))
        """, prelude=PRELUDE)
    assert max(got) < 128 << 20, got


# A million datetimes in one zone: the building walk kept a seven-field
# record and a float of its own for each until the fill-in.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("value", ["list", "dict"])
def test_many_zones_cost_the_building_walk_no_more_than_the_tree_walk(value):
    setup = f"""
        import datetime, zoneinfo, velmor
        base = datetime.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
        values = [base + datetime.timedelta(minutes=i) for i in range(1_000_000)]
        stream = velmor.pack(values if {value!r} == "list" else dict(enumerate(values)), 1, 0, 0.0, 0)
        del values
        velmor.unpack(velmor.pack(base, 1, 0, 0.0, 0), 1, 0)
        """
    peaks = {walk: resident_in_child("velmor.unpack(stream, 1, 0)", setup, env={"VELMOR_TEST_TREE_WALK": walk})[0]
             for walk in ("0", "1")}
    assert peaks["0"] < peaks["1"] + (64 << 20), peaks
