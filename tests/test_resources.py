"""Memory and files under stress: no leaks over many calls, MemoryError for
text that cannot fit, and a mapped file that shrinks while it is read."""

import os
import signal
import textwrap
from typing import NamedTuple

import pytest

import velmor
from helpers import SANITIZED, run_child


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def corpora():
    from helpers import load_corpus

    return [load_corpus(name) for name in ("twitter.json", "citm_catalog.json", "canada.json")]


def asan_quarantine_mb():
    """The sanitizer's quarantine in MiB, or None without the sanitizer."""
    if not SANITIZED:
        return None
    options = dict(o.split("=", 1) for o in os.environ.get("ASAN_OPTIONS", "").split(":") if "=" in o)
    return int(options.get("quarantine_size_mb", 256))


# Freed memory that the sanitizer holds back in its quarantine counts in the
# resident size; at this size the bound below still sees a leak.
SMALL_QUARANTINE_MB = 16


def test_no_leak_over_many_calls(corpora, tmp_path, request):
    quarantine = asan_quarantine_mb()
    if quarantine is not None and quarantine > SMALL_QUARANTINE_MB:
        # Under the sanitizer the measure needs a small quarantine, which is
        # set at start-up: run this test alone in a process that has one.
        options = os.environ.get("ASAN_OPTIONS", "") + f":quarantine_size_mb={SMALL_QUARANTINE_MB}"
        run_child(args=["-m", "pytest", "-q", "-p", "no:cacheprovider", request.node.nodeid],
                  cwd=request.config.rootpath, env={"ASAN_OPTIONS": options}, timeout=300)
        return
    packed = [velmor.pack(c, 1, 0, 268435455.0, 100) for c in corpora]
    path = tmp_path / "stream"
    path.write_bytes(packed[0])
    fd = os.open(path, os.O_RDONLY)

    def round_of_calls():
        for c, p in zip(corpora, packed):
            assert velmor.unpack(velmor.pack(c, 1, 0, 268435455.0, 100), 1, 0)[1] == len(p)
            # failures after a whole tree was built, and in the middle of a conversion
            with pytest.raises(ValueError):
                velmor.unpack(p + b"\x00", 1, 0)
            with pytest.raises(TypeError):
                velmor.unpack(b"\x00\x52" + p[1:] + b"\x10\x01\x05", 1, 0)
        velmor.unpackf(fd, 1, 0)
        velmor.checksum_file(fd)

    try:
        for _ in range(3):
            round_of_calls()
        before = rss_bytes()
        for _ in range(25):
            round_of_calls()
        grown = rss_bytes() - before
    finally:
        os.close(fd)
    # One leaked tree or object graph per call would add hundreds of MiB.
    assert grown < 48 << 20, grown


@pytest.mark.skipif(SANITIZED, reason="the sanitizer needs more address space")
def test_inflated_text_beyond_memory_raises_memory_error():
    result = run_child(
        """
        import resource, zlib, velmor
        from helpers import varint
        chunk = b"a" * (64 << 20)
        c = zlib.compressobj(6)
        first = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
        again = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)  # the same bytes once the window is reset
        payload = first + again * 63  # 4 GiB of text, trailer left out
        del chunk
        data = b"\\x28" + varint(len(payload)) + payload
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        try:
            velmor.unpack(data, 0, 0)
        except MemoryError:
            print("MemoryError")
        """,
        timeout=300,
    )
    assert result.stdout.strip() == "MemoryError"


class Cut(NamedTuple):
    """A file that another process cuts to 4096 bytes while velmor reads it."""

    setup: str  # child code run once
    fill: str  # a line that writes the file `f` before each attempt
    call: str  # reads the descriptor `fd`
    attempts: int
    short_ok: bool  # a cut before the mapping was made may read as a short stream
    need: int  # cuts that must have been caught; the child stops at two
    then: str = ""  # child code run after the cuts
    timeout: int = 300


# After the cuts, every level the walk held is given back: the thread still
# packs and reads 3999 levels.
WHOLE_NESTING_BUDGET_LEFT = """
    assert velmor.unpack(velmor.pack([1], 1, 0, 0.0, 0), 1, 0) == ([1], 3)
    deep = []
    for _ in range(3998):
        deep = [deep]
    stream = velmor.pack(deep, 1, 0, 0.0, 0)
    assert velmor.unpack(stream, 1, 0)[1] == len(stream)
    assert velmor.explains(stream, 1, 0).endswith("Parsing stopped at offset %d\\n" % len(stream))
"""

TEXTS = 'packed = velmor.pack(["some text %d" % i for i in range(2_000_000)], 1, 0, 0.0, 0)'

# The cut comes while the walk is 3900 levels deep.
DEEP_TEXTS = """
    value = ["some text %d" % i for i in range(1_000_000)]
    for _ in range(3899):
        value = [value]
    packed = velmor.pack(value, 1, 0, 0.0, 0)
"""


@pytest.mark.parametrize(
    "cut",
    [
        pytest.param(Cut(TEXTS, "f.write(packed)", "velmor.unpackf(fd, 1, 0)", 30, True, 1), id="unpackf"),
        pytest.param(Cut("", "f.truncate(1 << 30)  # sparse: reading it costs no disk", "velmor.checksum_file(fd)",
                         20, False, 1), id="checksum_file"),
        pytest.param(Cut(DEEP_TEXTS, "f.write(packed)", "velmor.unpackf(fd, 1, 0)", 30, True, 2,
                         then=WHOLE_NESTING_BUDGET_LEFT, timeout=120), id="unpackf-deep"),
    ],
)
def test_file_cut_by_another_process_is_an_error_not_a_crash(tmp_path, cut):
    # The call raises OSError and the process lives on.
    short = "ValueError" if cut.short_ok else "()"  # () catches nothing
    loop = f"""
    caught = 0
    for attempt in range({cut.attempts}):
        with open(path, "wb") as f:
            {cut.fill}
        fd = os.open(path, os.O_RDONLY)
        cutter = subprocess.Popen([sys.executable, "-c", "import os, sys; os.truncate(sys.argv[1], 4096)", path])
        try:
            {cut.call}
        except OSError as e:
            assert str(e) == "the file shrank while it was being read", e
            caught += 1
        except {short}:
            pass  # cut before the mapping was made: the stream is short
        cutter.wait()
        os.close(fd)
        if caught == 2:
            break
    assert caught >= {cut.need}, caught
    """
    result = run_child(
        textwrap.dedent(f"""
        import os, subprocess, sys, velmor
        path = {str(tmp_path / "shrinking")!r}
        """)
        + textwrap.dedent(cut.setup)
        + textwrap.dedent(loop)
        + textwrap.dedent(cut.then)
        + 'print("ok")\n',
        timeout=cut.timeout,
    )
    assert result.stdout.strip() == "ok"


def test_explain_cut_deep_in_its_walk_leaves_the_thread_its_whole_nesting_budget(tmp_path):
    # explain's write() cuts the file once the walk is 3900 levels deep, twice.
    result = run_child(
        textwrap.dedent(f"""
        import os, velmor
        path = {str(tmp_path / "shrinking")!r}
        value = list(range(100_000, 120_000))
        for _ in range(3899):
            value = [value]
        packed = velmor.pack(value, 1, 0, 0.0, 0)

        class Cutting:
            def write(self, b):
                if b"[Nesting level 3900]" in b:
                    os.truncate(path, 4096)
                return len(b)

            def flush(self):
                pass

        for attempt in range(2):
            with open(path, "wb") as f:
                f.write(packed)
            fd = os.open(path, os.O_RDONLY)
            try:
                velmor.explain(fd, Cutting(), 1, 0)
            except OSError as e:
                assert str(e) == "the file shrank while it was being read", e
            else:
                raise AssertionError("no error")
            os.close(fd)
        """)
        + textwrap.dedent(WHOLE_NESTING_BUDGET_LEFT)
        + 'print("ok")\n',
        timeout=120,
    )
    assert result.stdout.strip() == "ok"


def test_explain_of_a_file_cut_while_its_trace_is_written(tmp_path):
    # write() itself cuts the file, so the walk then reads past the end:
    # explain raises, and what reached the file object is the true trace
    # up to the cut, whole lines only, nothing read from the lost part.
    result = run_child(
        f"""
        import io, os, velmor
        path = {str(tmp_path / "cut")!r}
        data = velmor.pack(list(range(100_000, 120_000)), 1, 0, 0.0, 0)
        with open(path, "wb") as f:
            f.write(data)
        full = velmor.explains(data, 1, 0).encode()
        out = io.BytesIO()

        class Cutting:
            def write(self, s):
                os.truncate(path, 0)
                return out.write(s)

            def flush(self):
                pass

        fd = os.open(path, os.O_RDONLY)
        try:
            velmor.explain(fd, Cutting(), 1, 0)
        except OSError as e:
            assert str(e) == "the file shrank while it was being read", e
        else:
            raise AssertionError("no error")
        text = out.getvalue()
        assert text and text.endswith(b"\\n") and full.startswith(text), text[-200:]
        assert len(text) < len(full)
        # The descriptor is as it was, and the next call sees the empty file.
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        assert velmor.checksum_file(fd) == 1
        print("ok")
        """,
        timeout=60,
    )
    assert result.stdout.strip() == "ok"


def test_mappings_live_at_once_fail_each_alone(tmp_path):
    # Mappings live together, nested on one thread (a write() that explains
    # another file) and across threads (write() waiting with the lock
    # released): a cut fails only the call whose file was cut.
    result = run_child(
        f"""
        import io, os, threading, velmor
        base = {str(tmp_path)!r}
        data = velmor.pack(list(range(100_000, 120_000)), 1, 0, 0.0, 0)
        full = velmor.explains(data, 1, 0).encode()

        def open_copy(name):
            path = os.path.join(base, name)
            with open(path, "wb") as f:
                f.write(data)
            return path, os.open(path, os.O_RDONLY)

        class Sink:
            def __init__(self, before_first_write=None):
                self.out, self.hook = io.BytesIO(), before_first_write

            def write(self, s):
                hook, self.hook = self.hook, None
                if hook:
                    hook()
                return self.out.write(s)

            def flush(self):
                pass

        def explain_cut(name, more=None):
            path, fd = open_copy(name)
            def cut():
                if more:
                    more()
                os.truncate(path, 0)
            sink = Sink(cut)
            try:
                velmor.explain(fd, sink, 1, 0)
            except OSError as e:
                assert str(e) == "the file shrank while it was being read", e
                assert full.startswith(sink.out.getvalue())
                return "cut"
            return "whole"

        def explain_whole(name, more):
            fd = open_copy(name)[1]
            sink = Sink(more)
            velmor.explain(fd, sink, 1, 0)
            return "whole" if sink.out.getvalue() == full else "differs"

        # Nested: the inner file is cut, the outer one is read whole; then the reverse.
        assert explain_whole("a", lambda: explain_cut("b") == "cut" or exit("inner")) == "whole"
        inner = []
        assert explain_cut("c", lambda: inner.append(explain_whole("d", None))) == "cut"
        assert inner == ["whole"]

        # Threads: two calls wait inside write() while a third one is cut.
        go = threading.Event()
        results = {{}}
        def run(key, fn, *args):
            results[key] = fn(*args)
        waiting = [threading.Thread(target=run, args=("e", explain_whole, "e", go.wait)),
                   threading.Thread(target=run, args=("f", explain_cut, "f", go.wait))]
        for t in waiting:
            t.start()
        assert explain_cut("g") == "cut"
        fd = open_copy("h")[1]
        assert velmor.unpackf(fd, 1, 0)[1] == len(data)
        go.set()
        for t in waiting:
            t.join()
        assert results == {{"e": "whole", "f": "cut"}}, results
        print("ok")
        """,
        timeout=60,
    )
    assert result.stdout.strip() == "ok"


def test_explain_of_a_large_sparse_file_keeps_memory_flat(tmp_path):
    # 2 GiB that the walk never reaches: the trace reads its first bytes in
    # place, so neither memory nor time grows with the file.
    result = run_child(
        f"""
        import io, os, resource, velmor
        path = {str(tmp_path / "sparse")!r}
        data = velmor.pack({{"a": [1, 2.5, None, b"x"]}}, 1, 0, 0.0, 0)
        with open(path, "wb") as f:
            f.write(data)
            f.truncate(2 << 30)
        with open(path + ".small", "wb") as f:
            f.write(data)
        small = os.open(path + ".small", os.O_RDONLY)
        velmor.explain(small, io.BytesIO(), 1, 0)  # the first call's set-up
        fd = os.open(path, os.O_RDONLY)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out = io.BytesIO()
        velmor.explain(fd, out, 1, 0)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 32 << 10, grown  # KiB
        size, end = 2 << 30, len(data)
        expected = velmor.explains(data, 1, 0).replace(f"total length {{end}}", f"total length {{size}}")
        expected += ("[ERROR] Corrupt data, finished at offset %d, but still have %d bytes unparsed, "
                     "total data length %d\\n" % (end, size - end, size))
        assert out.getvalue().decode() == expected, out.getvalue()
        print("ok")
        """,
        timeout=60,
    )
    assert result.stdout.strip() == "ok"


def sigaction_handler(signum):
    """The address of the process's native handler for a signal."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    old = ctypes.create_string_buffer(256)  # larger than any struct sigaction
    assert libc.sigaction(signum, None, old) == 0, ctypes.get_errno()
    return ctypes.c_void_p.from_buffer(old).value


def test_bus_error_handler_is_held_only_while_a_file_is_mapped(tmp_path):
    import signal

    path = tmp_path / "f"
    path.write_bytes(velmor.pack(list(range(100_000, 120_000)), 1, 0, 0.0, 0))
    fd = os.open(path, os.O_RDONLY)
    outside = sigaction_handler(signal.SIGBUS)
    seen = []

    class Sink:
        def write(self, b):
            seen.append(sigaction_handler(signal.SIGBUS))
            return len(b)

        def flush(self):
            pass

    try:
        velmor.unpackf(fd, 1, 0)
        velmor.checksum_file(fd)
        assert sigaction_handler(signal.SIGBUS) == outside
        velmor.explain(fd, Sink(), 1, 0)
    finally:
        os.close(fd)
    assert seen and all(h != outside for h in seen)
    assert sigaction_handler(signal.SIGBUS) == outside


@pytest.mark.parametrize("faulthandler", [False, True])
def test_other_bus_errors_still_reach_the_previous_handler(tmp_path, faulthandler):
    # A bus error outside the mapping velmor watches (here a Python mmap
    # of a cut file, read from inside explain's write()) is not velmor's to
    # recover: the process ends by the handler that was there before.
    # Under the sanitizer the handler there before is the sanitizer's, which aborts.
    result = run_child(
        f"""
        import faulthandler, io, mmap, os, velmor
        if {faulthandler}:
            faulthandler.enable()
        path = {str(tmp_path / "other")!r}
        with open(path, "wb") as f:
            f.write(b"x" * 65536)
        other = mmap.mmap(os.open(path, os.O_RDONLY), 0, prot=mmap.PROT_READ)
        os.truncate(path, 0)

        class Sink:
            def write(self, b):
                other[40000]  # bus error
                return len(b)

            def flush(self):
                pass

        fd = os.open({str(tmp_path / "stream")!r}, os.O_RDWR | os.O_CREAT)
        os.write(fd, velmor.pack(None, 1, 0, 0.0, 0))
        velmor.explain(fd, Sink(), 1, 0)
        print("survived")
        """,
        timeout=60,
        returncode=-signal.SIGABRT if SANITIZED else -signal.SIGBUS,
    )
    assert "survived" not in result.stdout
    assert ("Fatal Python error: Bus error" in result.stderr) == faulthandler
