"""Nesting bounds shared by the four walks (encoder, decoder, conversion,
explainer): the level count, the native stack left on the calling thread,
and calls stacked through Python callbacks."""
import datetime

import pytest

import velmor
import helpers

LIMIT = 4000


def nested(n, leaf=None):
    x = leaf
    for _ in range(n):
        x = [x]
    return x


def last_line(trace):
    return trace.split("\n")[-2]


# --- one count on every side ----------------------------------------------------

UTC_DATETIME = "1c0c41d782f4bc00000000"  # a datetime with offset 0, as pack writes it


@pytest.mark.parametrize(
    "leaf,leaf_bytes",
    [((), "06"), ([], "05"), (set(), "07"), ({}, "08"), (None, None),
     (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), UTC_DATETIME)],
    ids=["tuple", "list", "set", "dict", "none", "datetime"],
)
def test_every_side_stops_at_the_same_level(leaf, leaf_bytes):
    # An empty container and a datetime are a level like any container:
    # what the encoder refuses, the decoder and the explainer refuse too,
    # and what they read converts.
    fits = velmor.pack(nested(LIMIT - 1, leaf), 1, 0, 0.0, 0)
    value, end = velmor.unpack(fits, 1, 0)
    assert end == len(fits) and velmor.pack(value, 1, 0, 0.0, 0) == fits
    assert last_line(velmor.explains(fits, 1, 0)) == f"Parsing stopped at offset {len(fits)}"
    if leaf_bytes is None:
        # A scalar is no level: 4000 lists around it are the deepest value.
        deepest = velmor.pack(nested(LIMIT, leaf), 1, 0, 0.0, 0)
        assert velmor.unpack(deepest, 1, 0)[1] == len(deepest)
        return
    with pytest.raises(RecursionError, match=f"^maximum nesting depth of {LIMIT} exceeded while encoding$"):
        velmor.pack(nested(LIMIT, leaf), 1, 0, 0.0, 0)
    stream = b"\x51" * LIMIT + bytes.fromhex(leaf_bytes)
    with pytest.raises(RecursionError, match=f"^maximum nesting depth of {LIMIT} exceeded while decoding$"):
        velmor.unpack(stream, 0, 0)
    assert last_line(velmor.explains(stream, 0, 0)) == (
        f"[ERROR] Parsing stopped: maximum nesting depth of {LIMIT} exceeded while explaining the value at offset "
        f"{LIMIT}"
    )


@pytest.mark.parametrize("unit", [b"\x51", b"\x0f\x01", b"\x10\x01", b"\x11\x01\x09"], ids=["list", "tuple", "set", "dict"])
def test_what_explains_reads_whole_unpacks(unit):
    # With every empty form as the innermost value, the deepest stream the
    # trace reads whole decodes and converts, and one level more fails in
    # the decoder, never in the conversion.
    for empty in (b"\x05", b"\x06", b"\x07", b"\x08", b"\x00"):
        for n in (LIMIT - 1, LIMIT):
            stream = unit * n + empty
            whole = last_line(velmor.explains(stream, 0, 0)).startswith("Parsing stopped at offset ")
            try:
                velmor.unpack(stream, 0, 0)
                outcome = "read"
            except RecursionError as e:
                assert "while converting" not in str(e)
                outcome = "refused"
            except TypeError:
                outcome = "read"  # an unhashable set item or dict key: decoded, then refused by Python
            assert (outcome == "read") == whole, (unit, empty, n)


def test_the_main_thread_reaches_the_whole_count():
    value = nested(LIMIT)
    packed = velmor.pack(value, 1, 0, 0.0, 0)
    assert velmor.pack(velmor.unpack(packed, 1, 0)[0], 1, 0, 0.0, 0) == packed
    assert last_line(velmor.explains(packed, 1, 0)) == f"Parsing stopped at offset {len(packed)}"


# --- small thread stacks --------------------------------------------------------

@pytest.mark.parametrize("stack_kib", [32, 48, 64, 512, 1024, 1280])
def test_small_thread_stacks_end_in_recursion_error(stack_kib):
    # Each walk, deeper than the thread's stack allows, fails with
    # RecursionError and leaves the thread able to work; a flat value goes
    # through every reader and writer on any stack the interpreter accepts.
    code = f"""
        import io, tempfile, threading, velmor
        deep = b"\\x51" * 4000 + b"\\x00"
        keyed = b"\\x11\\x01" + b"\\x0f\\x01" * 4000 + b"\\x00\\x09"  # a dict keyed by a deep tuple
        x = None
        for _ in range(4000):
            x = [x]
        f = tempfile.TemporaryFile()
        f.write(deep)
        f.flush()
        def trace_error(text):
            line = text.split("\\n")[-2]
            if line.startswith("[ERROR] Parsing stopped: maximum nesting depth"):
                raise RecursionError(line)
        def explain_to_file():
            out = io.StringIO()
            velmor.explain(f.fileno(), out, 0, 0)
            trace_error(out.getvalue())
        calls = {{
            "pack": lambda: velmor.pack(x, 1, 0, 0.0, 0),
            "packf": lambda: velmor.packf(io.BytesIO(), x, 1, 0, 0.0, 0),
            "unpack": lambda: velmor.unpack(deep, 0, 0),
            "unpack-keys": lambda: velmor.unpack(keyed, 0, 0),
            "unpackf": lambda: velmor.unpackf(f.fileno(), 0, 0),
            "explains": lambda: trace_error(velmor.explains(deep, 0, 0)),
            "explain": explain_to_file,
        }}
        flat = [1, 2, "x"]
        flat_bytes = velmor.pack(flat, 1, 0, 0.0, 0)
        g = tempfile.TemporaryFile()
        g.write(flat_bytes)
        g.flush()
        def flat_trace():
            out = io.StringIO()
            velmor.explain(g.fileno(), out, 1, 0)
            return out.getvalue()
        def flat_packf():
            out = io.BytesIO()
            velmor.packf(out, flat, 1, 0, 0.0, 0)
            return out.getvalue()
        flat_calls = {{
            "pack": (lambda: velmor.pack(flat, 1, 0, 0.0, 0), flat_bytes),
            "packf": (flat_packf, flat_bytes),
            "unpack": (lambda: velmor.unpack(flat_bytes, 1, 0), (flat, len(flat_bytes))),
            "unpackf": (lambda: velmor.unpackf(g.fileno(), 1, 0), (flat, len(flat_bytes))),
            "explains": (lambda: velmor.explains(flat_bytes, 1, 0), velmor.explains(flat_bytes, 1, 0)),
            "explain": (flat_trace, velmor.explains(flat_bytes, 1, 0)),
        }}
        def run():
            for name, (call, expected) in flat_calls.items():
                try:
                    print("flat-" + name, call() == expected)
                except RecursionError:
                    print("flat-" + name, "RecursionError")
            for name, call in calls.items():
                for _ in range(2):
                    try:
                        call()
                        print(name, "passed")
                    except RecursionError as e:
                        print(name, "RecursionError" if "maximum nesting depth" in str(e) else repr(str(e)).replace(" ", "_"))
                try:
                    again = velmor.unpack(velmor.pack([[1]], 1, 0, 0.0, 0), 1, 0)[0] == [[1]]
                except RecursionError:
                    again = "RecursionError"
                print("again-" + name, again)
        threading.stack_size({stack_kib} * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    """
    out = helpers.run_child(code, 60).stdout.split()
    results = dict(zip(out[0::2], out[1::2]))
    flat = {name: results.pop(name) for name in list(results) if name.startswith("flat-")}
    # Sanitized frames are several times larger: there the smallest stacks
    # refuse even a flat value, cleanly.
    allowed = {"True", "RecursionError"} if helpers.SANITIZED and stack_kib < 48 else {"True"}
    assert set(flat.values()) <= allowed and len(flat) == 6, out
    again = {name: results.pop(name) for name in list(results) if name.startswith("again-")}
    assert set(again.values()) <= allowed and len(again) == 7, out
    assert set(results.values()) <= {"RecursionError", "passed"}, out
    # The readers' frames are larger than the encoder's: none of them reads
    # 4000 levels in 1.25 MiB, while the encoder may write them.
    for name in ("unpack", "unpack-keys", "unpackf", "explains", "explain"):
        assert results[name] == "RecursionError", out
    assert len(results) == 7


# --- calls stacked through Python callbacks --------------------------------------

@pytest.mark.parametrize("catch", [True, False], ids=["write-catches", "write-raises"])
@pytest.mark.parametrize("engine", ["packf", "explain"])
def test_reentrant_write_ends_in_recursion_error(engine, catch):
    # A write() that calls the same function again: each call keeps native
    # stack that no level count sees; the stack bound stops the chain long
    # before the interpreter's raised recursion limit would.
    code = f"""
        import sys, tempfile, time, velmor
        sys.setrecursionlimit(3000)
        f = tempfile.TemporaryFile()
        f.write(b"\\x51\\x00")
        f.flush()
        seen = []
        class Writer:
            def write(self, data):
                try:
                    if "{engine}" == "packf":
                        velmor.packf(self, [1] * 100, 1, 0, 0.0, 0)
                    else:
                        velmor.explain(f.fileno(), self, 0, 0)
                except RecursionError as e:
                    seen.append(str(e))
                    if not {catch}:
                        raise
                return len(data)
            def flush(self):
                pass
        start = time.process_time()
        try:
            if "{engine}" == "packf":
                velmor.packf(Writer(), [1] * 100, 1, 0, 0.0, 0)
            else:
                velmor.explain(f.fileno(), Writer(), 0, 0)
            assert {catch}
        except RecursionError:
            assert not {catch}
        assert time.process_time() - start < 10
        # The stack bound stops it on an 8 MiB stack; on the larger stack of
        # the sanitized run the interpreter's limit may come first.
        print(bool(seen), "stack left" in seen[0] or "recursion depth" in seen[0])
    """
    assert helpers.run_child(code, 60).stdout.split() == ["True", "True"]


def test_reentrant_zone_key_ends_in_recursion_error():
    # A zone key whose look-up packs and unpacks a datetime of the same zone.
    code = """
        import datetime, velmor
        seen = []
        class Zone(datetime.tzinfo):
            @property
            def key(self):
                try:
                    velmor.unpack(velmor.pack(datetime.datetime(2020, 1, 1, tzinfo=self), 1, 0, 0.0, 0), 1, 0)
                except RecursionError as e:
                    seen.append(str(e))
                    raise
                return "UTC"
            def utcoffset(self, dt):
                return datetime.timedelta(0)
        velmor.pack(datetime.datetime(2020, 1, 1, tzinfo=Zone()), 1, 0, 0.0, 0)
        # the stack bound or the interpreter's own limit, whichever comes first
        print(bool(seen))
    """
    assert helpers.run_child(code, 60).stdout.split() == ["True"]
