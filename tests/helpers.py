"""Small stream-building helpers and file objects shared by the test modules."""

import io
import os
import subprocess
import sys
import textwrap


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


def run_child(code, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter that imports the same
    velmor as this one; fails unless it exits 0, and gives back the process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-2000:])
    return proc
