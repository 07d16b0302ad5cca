"""checksum and checksum_file against zlib.adler32."""

import os
import random
import zlib

import pytest

import velmor

import helpers
from helpers import raises_internal


SIZES = [0, 1, 2, 15, 16, 31, 32, 63, 64, 5551, 5552, 5553, 65536, 1 << 20, (1 << 20) + 7,
         (4 << 20) - 1, 4 << 20, (4 << 20) + 1, (12 << 20) + 5551]  # around the pieces a long sum is cut into


@pytest.fixture(scope="module")
def blobs():
    rng = random.Random(1950)
    out = [rng.randbytes(n) for n in SIZES]
    out += [b"\xff" * 6000000, b"\x00" * 100000]  # the largest sums, and no progress in a
    return out


def test_checksum_matches_adler32(blobs):
    for data in blobs:
        assert velmor.checksum(data) == zlib.adler32(data)


@pytest.mark.parametrize("data, expected", [(b"", 1), (b"abc", 38600999), (b"\x00" * 10, 10 * 65536 + 1)])
def test_checksum_examples(data, expected):
    assert velmor.checksum(data) == expected
    assert velmor.checksum(bts=data) == expected


def test_checksum_accepts_bytes_subclass():
    class B(bytes):
        pass

    assert velmor.checksum(B(b"abc")) == 38600999


@pytest.mark.parametrize(
    "arg, message",
    [
        (bytearray(b"abc"), "'bytearray' object is not an instance of 'bytes'"),
        (None, "'None' is not an instance of 'bytes'"),
        ("abc", "'str' object is not an instance of 'bytes'"),
        (memoryview(b"abc"), "'memoryview' object is not an instance of 'bytes'"),
    ],
)
def test_checksum_refuses_other_types(arg, message):
    with pytest.raises(TypeError) as info:
        velmor.checksum(arg)
    assert str(info.value) == message


@pytest.fixture
def file_of(tmp_path):
    opened = []

    def make(data, flags=os.O_RDONLY, position=0):
        path = tmp_path / f"f{len(opened)}"
        path.write_bytes(data)
        fd = os.open(path, flags)
        os.lseek(fd, position, os.SEEK_SET)
        opened.append(fd)
        return fd

    yield make
    for fd in opened:
        try:
            os.close(fd)
        except OSError:
            pass


def test_checksum_file_matches_adler32(blobs, file_of):
    for data in blobs:
        fd = file_of(data, position=len(data) // 2)
        assert velmor.checksum_file(fd) == zlib.adler32(data)
        assert os.lseek(fd, 0, os.SEEK_CUR) == len(data) // 2
        os.fstat(fd)


def test_checksum_file_examples(file_of):
    assert velmor.checksum_file(file_of(b"")) == 1
    fd = file_of(b"abc", position=2)
    assert velmor.checksum_file(fd) == 38600999
    assert velmor.checksum_file(2**32 + fd) == 38600999
    assert os.lseek(fd, 0, os.SEEK_CUR) == 2


@pytest.mark.parametrize("fd", [-1, 4294967295, -4294967297])
def test_checksum_file_minus_one(fd):
    with raises_internal("fd != -1"):
        velmor.checksum_file(fd)


def test_checksum_file_os_errors(file_of):
    wfd = file_of(b"abc", os.O_WRONLY)
    with pytest.raises(PermissionError) as info:
        velmor.checksum_file(wfd)
    assert info.value.args == (f"{os.strerror(13)} (os error 13)",)
    fd = file_of(b"abc")
    os.close(fd)
    with pytest.raises(OSError) as info:
        velmor.checksum_file(fd)
    assert type(info.value) is OSError
    assert info.value.args == (f"{os.strerror(9)} (os error 9)",)


def test_checksum_file_of_a_directory(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(OSError):
            velmor.checksum_file(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("arg, exc", [("3", TypeError), (2**64, OverflowError), (1.0, TypeError)])
def test_checksum_file_argument_errors(arg, exc):
    with pytest.raises(exc):
        velmor.checksum_file(arg)


def test_sigint_ends_a_long_checksum_file(tmp_path):
    # 64 GiB of holes would take minutes to sum; Ctrl-C's handler half a
    # second in ends the call within about a second, and the next call
    # works. Timer and time count the child's processor time, which a busy
    # machine does not stretch.
    code = f"""
        import os, signal, time, velmor, zlib
        path = {str(tmp_path / "sparse")!r}
        with open(path, "wb") as f:
            f.truncate(64 << 30)
        fd = os.open(path, os.O_RDONLY)
        signal.signal(signal.SIGPROF, signal.default_int_handler)
        start = time.process_time()
        signal.setitimer(signal.ITIMER_PROF, 0.5)
        try:
            velmor.checksum_file(fd)
        except KeyboardInterrupt:
            print(time.process_time() - start)
        signal.setitimer(signal.ITIMER_PROF, 0)
        os.truncate(path, 100_000)
        assert velmor.checksum_file(fd) == zlib.adler32(bytes(100_000))
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        """
    result = helpers.run_child(code, timeout=60)
    assert 0.4 < float(result.stdout) < 2.5, result.stdout
