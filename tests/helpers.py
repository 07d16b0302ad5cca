"""Small stream-building helpers, the hypothesis strategy of nested values,
recording file objects, the check for velmor's InternalError and the
child-interpreter runner shared by the test modules. Child interpreters
import this module too, so it imports nothing heavy at the top (pytest and
hypothesis only where they are used)."""

import contextlib
import errno
import io
import json
import os
import subprocess
import sys
import textwrap

# The suite runs against the address-sanitizer build too, whose runtime is
# preloaded; its frames are larger and it keeps freed memory in quarantine.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def edit(stream, edits):
    """`stream` with each (kind, pos, byte) edit made in turn, at `pos`
    modulo one past the current length: "set" the byte there, "insert" one,
    "delete" it, "truncate" from there on, or "append" one at the end."""
    b = bytearray(stream)
    for kind, pos, byte in edits:
        at = pos % (len(b) + 1)
        if kind == "set" and at < len(b):
            b[at] = byte
        elif kind == "insert":
            b.insert(at, byte)
        elif kind == "delete" and at < len(b):
            del b[at]
        elif kind == "truncate":
            del b[at:]
        elif kind == "append":
            b.append(byte)
    return bytes(b)


def nested_values(leaves, keys, *, small, max_leaves, rows=False):
    """A hypothesis strategy of values nested from `leaves`: lists of up to
    12 items, tuples and sets (of `keys`) of up to `small`, dicts from `keys`
    of up to 6 entries and, with `rows`, lists of up to 6 dicts of up to 4
    leaves each, the same keys again and again. Each test module gives the
    leaves and keys its property holds for."""
    from hypothesis import strategies as st

    more = [st.lists(st.dictionaries(keys, leaves, max_size=4), max_size=6)] if rows else []
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.lists(inner, max_size=12),
            st.lists(inner, max_size=small).map(tuple),
            st.sets(keys, max_size=small),
            st.dictionaries(keys, inner, max_size=6),
            *more,
        ),
        max_leaves=max_leaves,
    )


def h(text):
    """The bytes written in hex, spaces allowed: h("0E 05")."""
    return bytes.fromhex(text)


def fd_of(data, folder=None):
    """A read-only descriptor of a new file holding `data`, in `folder` (a
    new temporary folder by default); the caller closes it."""
    import tempfile

    fd, path = tempfile.mkstemp(dir=folder)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return os.open(path, os.O_RDONLY)


def corpus_dirs():
    """Where the public JSON corpora may be: $VELMOR_BENCH_DATA, then beside
    the repository."""
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    dirs = [os.environ.get("VELMOR_BENCH_DATA", ""), os.path.join(here, "..", "..", "shared", "bench-data")]
    return [d for d in dirs if d and os.path.isdir(d)]


def load_corpus(name):
    """The named corpus, or a synthetic document of the same flavour when
    the corpora are not on this machine (so no test depends on them)."""
    import json
    import os

    for d in corpus_dirs():
        path = os.path.join(d, name)
        if os.path.exists(path):
            with open(path) as f:
                return json.load(f)
    return synthetic_document(name)


def synthetic_document(seed_name):
    import random

    rng = random.Random(seed_name)
    words = ["alpha", "beta", "gamma", "delta", "épsilon", "ζήτα", "long text " * 20]
    records = []
    for i in range(2000):
        records.append({
            "id": rng.randrange(2**40),
            "name": rng.choice(words) + str(i % 300),
            "score": rng.random() * 1000,
            "price": round(rng.uniform(0, 500), 2),
            "tags": [rng.choice(words) for _ in range(rng.randrange(5))],
            "coords": [[rng.uniform(-180, 180), rng.uniform(-90, 90)] for _ in range(3)],
            "flag": rng.random() < 0.5,
            "none": None,
        })
    return {"records": records, "count": len(records)}


class Recorder:
    """A binary file object that records every write() and flush().

    `offers` holds each piece write() was given and `taken` the part of it
    that was taken; `calls` counts the write() calls, `flushes` the flush()
    calls. write() takes up to `take` units of its piece; `fail(call)` may
    give an exception to raise on that call (numbered from 1), taking
    nothing; `answer(piece)`, when given, is what write() returns instead of
    taking anything."""

    def __init__(self, take=None, answer=None, fail=None):
        self.offers, self.taken, self.calls, self.flushes = [], [], 0, 0
        self.take, self.answer, self.fail = take, answer, fail

    def write(self, piece):
        self.calls += 1
        self.offers.append(piece)
        exc = self.fail(self.calls) if self.fail is not None else None
        if exc is not None:
            raise exc
        if self.answer is not None:
            return self.answer(piece)
        n = len(piece) if self.take is None else min(self.take, len(piece))
        self.taken.append(piece[:n])
        return n

    def flush(self):
        self.flushes += 1

    def data(self):
        """What was taken, joined, as bytes or str as it was offered."""
        return type(self.offers[0])().join(self.taken) if self.offers else b""

    def text(self):
        """What was taken, as text (decoded when it came as bytes)."""
        data = self.data()
        return data if isinstance(data, str) else data.decode()


class BlockingOnce(Recorder):
    """The first write() takes `n` units of its piece (bytes, or characters
    in text mode) and raises BlockingIOError saying so, or without a count
    when n is None; every later write() takes all it is offered."""

    def __init__(self, n):
        Recorder.__init__(self)
        self.n = n

    def write(self, piece):
        if self.calls:
            return Recorder.write(self, piece)
        self.calls += 1
        self.offers.append(piece)
        if self.n is None:
            raise BlockingIOError(errno.EAGAIN, "would block")
        self.taken.append(piece[: self.n])
        raise BlockingIOError(errno.EAGAIN, "would block", self.n)


def text_mode(recorder):
    """The recorder class as a text-mode file object: an io.TextIOBase,
    which is what makes velmor write str, with the recorder's write() and
    flush()."""

    class Text(io.TextIOBase, recorder):
        def __init__(self, *args, **kwargs):
            io.TextIOBase.__init__(self)
            recorder.__init__(self, *args, **kwargs)

        write = recorder.write
        flush = recorder.flush

    Text.__name__ = Text.__qualname__ = "Text" + recorder.__name__
    return Text


TextRecorder = text_mode(Recorder)
TextBlockingOnce = text_mode(BlockingOnce)


class WouldBlock(io.RawIOBase):
    """A sink that behaves like a non-blocking pipe: its write() calls
    numbered in `blocked` would block (None), the others take everything."""

    def __init__(self, blocked):
        self.data, self.calls, self.blocked = bytearray(), 0, blocked

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        if self.calls in self.blocked:
            return None
        self.data += b
        return len(b)


@contextlib.contextmanager
def raises_internal(text=None):
    """Expects the block to raise velmor's InternalError, which the module
    does not export: a BaseException named so that is no Exception. With
    `text`, its text must be exactly that. Gives pytest's ExceptionInfo."""
    import pytest

    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "InternalError", repr(info.value)
    assert not isinstance(info.value, Exception), repr(info.value)
    if text is not None:
        assert str(info.value) == text


def run_child(code=None, timeout=120, *, args=None, returncode=0, env=None, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter, or the interpreter
    with the command-line `args` instead, such that it imports the same
    velmor and helpers as this one; `env` adds to its environment. Fails unless the child ends with
    `returncode` (a negative one for a signal); gives back the process."""
    assert (code is None) != (args is None)
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    argv = [sys.executable] + (["-c", textwrap.dedent(code)] if code is not None else list(args))
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=full_env, cwd=cwd)
    assert proc.returncode == returncode, (proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:])
    return proc


def child_report(code, timeout=120, *, prelude="", env=None):
    """Runs `prelude` and then `code` (each dedented) as run_child does, and
    gives back the JSON value of the last line the child printed, with the
    process."""
    proc = run_child(textwrap.dedent(prelude) + textwrap.dedent(code), timeout, env=env)
    return json.loads(proc.stdout.splitlines()[-1]), proc
