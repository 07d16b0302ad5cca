"""Memory and files under stress: no leaks over many calls, MemoryError for
text that cannot fit, and a mapped file that shrinks while it is read."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velmor



def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_python(code, timeout=300):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.fixture(scope="module")
def corpora():
    from helpers import load_corpus

    return [load_corpus(name) for name in ("twitter.json", "citm_catalog.json", "canada.json")]


def asan_quarantine_mb():
    """The sanitizer's quarantine in MiB, or None without the sanitizer."""
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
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
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":quarantine_size_mb={SMALL_QUARANTINE_MB}"
        result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", request.node.nodeid],
                                cwd=request.config.rootpath, env=env, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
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


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs more address space")
def test_inflated_text_beyond_memory_raises_memory_error():
    result = run_python(
        """
        import resource, zlib, velmor
        chunk = b"a" * (64 << 20)
        c = zlib.compressobj(6)
        first = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
        again = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)  # the same bytes once the window is reset
        payload = first + again * 63  # 4 GiB of text, trailer left out
        del chunk
        n, size = len(payload), b""
        while True:
            size += bytes([(n & 0x7F) | (0x80 if n >> 7 else 0)])
            n >>= 7
            if not n:
                break
        data = b"\\x28" + size + payload
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        try:
            velmor.unpack(data, 0, 0)
        except MemoryError:
            print("MemoryError")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


def test_file_shrinking_while_mapped_is_an_error_not_a_crash(tmp_path):
    # Another process cuts the file while unpackf or checksum_file reads
    # it: the call raises OSError and the process lives on.
    result = run_python(
        f"""
        import os, subprocess, sys, velmor
        path = {str(tmp_path / "shrinking")!r}
        packed = velmor.pack(["some text %d" % i for i in range(2_000_000)], 1, 0, 0.0, 0)
        caught = 0
        for attempt in range(30):
            with open(path, "wb") as f:
                f.write(packed)
            fd = os.open(path, os.O_RDONLY)
            cutter = subprocess.Popen([sys.executable, "-c", "import os, sys; os.truncate(sys.argv[1], 4096)", path])
            try:
                velmor.unpackf(fd, 1, 0)
            except OSError as e:
                assert str(e) == "the file shrank while it was being read", e
                caught += 1
            except ValueError:
                pass  # cut before the mapping was made: the stream is short
            cutter.wait()
            os.lseek(fd, 0, os.SEEK_SET)
            os.close(fd)
            if caught >= 2:
                break
        print(caught)
        """
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 1


def test_checksum_file_of_a_shrinking_file(tmp_path):
    result = run_python(
        f"""
        import os, subprocess, sys, velmor
        path = {str(tmp_path / "sparse")!r}
        caught = 0
        for attempt in range(20):
            with open(path, "wb") as f:
                f.truncate(1 << 30)  # sparse: reading it costs no disk
            fd = os.open(path, os.O_RDONLY)
            cutter = subprocess.Popen([sys.executable, "-c", "import os, sys; os.truncate(sys.argv[1], 4096)", path])
            try:
                velmor.checksum_file(fd)
            except OSError as e:
                assert str(e) == "the file shrank while it was being read", e
                caught += 1
            cutter.wait()
            os.close(fd)
            if caught >= 2:
                break
        print(caught)
        """
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 1
