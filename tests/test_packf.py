"""packf over recording file objects: what write() and flush() receive, in
binary and text mode, and what is left behind when a call fails."""

import datetime
import io
import signal
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import velmor
import helpers
from helpers import BlockingOnce, Recorder, TextBlockingOnce, TextRecorder, WouldBlock, raises_internal

LIMIT = 268435455.0


def pack(value, pv=1):
    return velmor.pack(value, pv, 0, LIMIT, 0)


def packf(f, value, pv=1):
    return velmor.packf(f, value, pv, 0, LIMIT, 0)


# --- what write() and flush() receive -----------------------------------------


def test_small_value_is_one_write_then_one_flush():
    value = {"k": [1, 2.5, "text", b"raw", None]}
    f = Recorder()
    assert packf(f, value) is None
    assert f.offers == [pack(value)]
    assert type(f.offers[0]) is bytes
    assert f.flushes == 1


def test_real_files_receive_the_stream(tmp_path):
    value = [list(range(3000)), "x" * 20000, {"a": b"\x00" * 9000}]
    path = tmp_path / "out.bin"
    with open(path, "wb") as fh:
        packf(fh, value, pv=9)
    assert path.read_bytes() == velmor.pack(value, 9, 0, LIMIT, 0)
    buf = io.BytesIO()
    packf(buf, value)
    assert buf.getvalue() == pack(value)


def test_large_bytes_go_straight_to_write():
    f = Recorder()
    packf(f, b"\xab" * 20000)
    assert f.offers == [bytes.fromhex("01 13 A0 9C 01"), b"\xab" * 20000]
    assert f.flushes == 1


@pytest.mark.parametrize(
    "size, writes",
    [
        (8186, [8190]),  # fits into the free part
        (8188, [8192]),  # fills the buffer exactly
        (8189, [4, 8189]),  # does not fit: the buffer goes first
        (8191, [4, 8191]),
        (8192, [4, 8192]),  # a run of 8192 bytes bypasses the buffer
    ],
)
def test_buffer_boundaries(size, writes):
    f = Recorder()
    packf(f, b"z" * size)
    assert [len(p) for p in f.offers] == writes
    assert f.data() == pack(b"z" * size)


# A tag and the varint, index or payload after it are two writes: where they
# meet the buffer's edge the tag still fills the buffer and what follows
# starts the next piece. Before each case the buffer has 1 to 4 bytes free.
@pytest.mark.parametrize(
    "value, sizes, last",
    [
        ([bytes(8185), 300], [8191, 2], "AC 02"),  # 0A, then the varint
        ([bytes(8186), -5], [8192, 1], "05"),
        ([bytes(8186), 1.5], [8192, 1], "0F"),  # decimal float: tag 15, mantissa
        ([bytes(8183), 0.1 + 0.2], [8189, 8], "3F D3 33 33 33 33 33 34"),  # 0C, then 8 bytes
        ([bytes(8182), "abc", "abc"], [8192, 1], "00"),  # 25, then the index
        ([bytes(8186), 16384, 16384], [8192, 5], "80 80 01 27 00"),
        ([bytes(8185), "x" * 200], [8191, 202], "C8 01" + " 78" * 200),  # 0D, varint, text
        ([bytes(8186), [0] * 11], [8192, 12], "0B" + " 09" * 11),  # 0E, then the count
        ([bytes(8186), {5}], [8192, 2], "01 41"),
        ([bytes(8186), {"k": 1}], [8192, 4], "01 29 6B 3D"),
    ],
)
def test_a_tag_and_what_follows_split_at_the_buffer_edge(value, sizes, last):
    f = Recorder()
    packf(f, value)
    assert [len(p) for p in f.offers] == sizes
    assert f.offers[-1] == bytes.fromhex(last)
    assert f.data() == pack(value)


def buffered_offers(runs):
    """What write() receives when the runs go through an 8192-byte buffer:
    a run shorter than the free part is buffered; a longer one first sends
    the buffer on, then is buffered, or goes on alone from 8192 bytes up."""
    buf, offers = bytearray(), []
    for run in runs:
        free = 8192 - len(buf)
        if len(run) > free and buf:
            offers.append(bytes(buf))
            buf.clear()
        if len(run) >= 8192:
            offers.append(run)
        else:
            buf += run
    if buf:
        offers.append(bytes(buf))
    return offers


# Each value is a tag, then each varint, index or payload, as runs of these
# lengths; they meet the buffer's edge at every distance from 0 to 20 free
# bytes, so that values built straight into the buffer are checked on both
# sides of the edge.
@pytest.mark.parametrize(
    "items, runs",
    [
        ([None, True], [1, 1]),
        ([300, -5, 2**63 - 1], [1, 2, 1, 1, 1, 9]),
        ([1.5, 0.1 + 0.2, 123.456], [1, 1, 1, 8, 1, 3]),
        ([16384, 16384, "abc", "abc"], [1, 3, 1, 1, 1, 3, 1, 1]),
        (["x" * 15, "y" * 16, "z" * 200], [1, 15, 1, 1, 16, 1, 2, 200]),
        ([b"q" * 3, [0] * 11], [1, 1, 3, 1, 1] + [1] * 11),
        ([{5}, {"k": 1}], [1, 1, 1, 1, 1, 1, 1, 1]),
    ],
)
@pytest.mark.parametrize("free", range(21))
def test_runs_at_every_distance_from_the_buffer_edge(items, runs, free):
    k = 8192 - 5 - free  # header, list tag, bytes tag, 2-byte varint, k bytes
    value = [bytes(k), *items]
    stream = pack(value)
    lengths = [1, 1, 1, 2, k] + runs
    assert sum(lengths) == len(stream)
    cuts, at = [], 0
    for n in lengths:
        cuts.append(stream[at:at + n])
        at += n
    f = Recorder()
    packf(f, value)
    assert f.offers == buffered_offers(cuts)
    assert f.flushes == 1


def test_many_small_items_are_written_in_full_buffers():
    value = [None] * 20000
    f = Recorder()
    packf(f, value)
    sizes = [len(p) for p in f.offers]
    assert sizes[:-1] == [8192] * (len(sizes) - 1) and len(sizes) == 3
    assert f.data() == pack(value)


@pytest.mark.parametrize("value", [[1, "ab", 300], b"q" * 20000, ["s" * 100] * 200])
@pytest.mark.parametrize("take", [1, 7, 5000])
def test_partial_writes_are_offered_again(value, take):
    f = Recorder(take=take)
    packf(f, value)
    stream = pack(value)
    assert f.data() == stream
    # each offer is the rest of what the previous one did not take
    for before, after, got in zip(f.offers, f.offers[1:], f.taken):
        if len(before) > len(got):
            assert after == before[len(got):]
    assert f.flushes == 1


i64 = st.integers(-(2**63) + 1, 2**63 - 1)
values = st.recursive(
    st.none() | st.booleans() | i64 | st.floats() | st.text() | st.binary(max_size=12000)
    | st.sampled_from(["s" * 300, "repeat", 16384]),
    lambda c: st.lists(c) | st.tuples(c, c) | st.dictionaries(st.text(max_size=5), c)
    | st.frozensets(i64 | st.text(), max_size=4).map(set),
    max_leaves=40,
)


@settings(max_examples=150, deadline=None)
@given(value=values, take=st.integers(1, 9000), slen=st.integers(-1, 40))
def test_packf_writes_what_pack_returns(value, take, slen):
    expected = velmor.pack(value, 3, 0, LIMIT, slen)
    f = Recorder(take=take)
    velmor.packf(f, value, 3, 0, LIMIT, slen)
    assert f.data() == expected and f.flushes == 1


def test_interrupted_write_is_offered_again():
    calls = []

    def answer(piece):
        calls.append(piece)
        if len(calls) <= 2:
            raise InterruptedError
        return len(piece)

    f = Recorder(answer=answer)
    packf(f, [1, 2, 3])
    assert calls == [pack([1, 2, 3])] * 3
    assert f.flushes == 1


def test_interrupted_write_is_offered_again_by_the_release():
    calls = []

    def answer(piece):
        calls.append(piece)
        if len(calls) == 1:
            raise InterruptedError
        return len(piece)

    f = Recorder(answer=answer)
    with pytest.raises(AttributeError, match="^Unsupported type-frozenset$"):
        velmor.packf(f, [1, frozenset()], 1, 0, 0.0, 0)
    assert calls == [bytes.fromhex("01 52 3D")] * 2
    assert f.flushes == 0


def test_keyboard_interrupt_from_write_ends_the_call():
    def answer(piece):
        signal.raise_signal(signal.SIGINT)
        return len(piece)

    f = Recorder(answer=answer)
    with pytest.raises(KeyboardInterrupt):
        packf(f, [1])
    assert f.flushes == 0


# --- write() results ----------------------------------------------------------


@pytest.mark.parametrize(
    "value, answer, exc, message",
    [
        ([1], lambda p: None, OSError, "write() returned None, expected number of bytes written"),
        ([1], lambda p: 0, OSError, "failed to write the buffered data"),
        # the buffer (5 bytes) is taken, then the direct run gets 0
        (b"b" * 9000, lambda p: len(p) if len(p) < 8192 else 0, OSError, "failed to write whole buffer"),
        (b"b" * 9000, lambda p: len(p) if len(p) < 8192 else None, OSError,
         "write() returned None, expected number of bytes written"),
        ([1], lambda p: 1.0, TypeError, None),
        ([1], lambda p: "3", TypeError, None),
        ([1], lambda p: -1, OverflowError, None),
        ([1], lambda p: 2**64, OverflowError, None),
    ],
)
def test_write_results(value, answer, exc, message):
    f = Recorder(answer=answer)
    with pytest.raises(exc) as info:
        packf(f, value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert f.flushes == 0


@pytest.mark.parametrize(
    "recorder, value", [(Recorder, [1]), (Recorder, b"b" * 9000), (TextRecorder, [1]), (TextRecorder, ["é"])]
)
def test_write_reporting_more_than_offered_is_an_error(recorder, value):
    f = recorder(answer=lambda p: len(p) + 1)
    with pytest.raises(OSError) as info:
        packf(f, value)
    assert "write() reported" in str(info.value)
    assert f.flushes == 0


def test_index_result_is_accepted():
    class N:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

    f = Recorder(answer=lambda p: N(len(p)))
    packf(f, [1, 2])
    assert f.offers == [pack([1, 2])]


# --- write() that would block ---------------------------------------------------


# Distinct texts of two-byte characters, every tag and count below 0x80, so
# that the stream is UTF-8 and a text-mode count differs from a byte count.
SPREAD = [[f"{i:02d}{j:02d}" + "é" * 5 for j in range(100)] for i in range(10)]


@pytest.mark.parametrize("n", [None, 0, 1, 1000, 10**9])
@pytest.mark.parametrize("writer", [BlockingOnce, TextBlockingOnce])
def test_blocking_write_keeps_what_it_took(writer, n):
    f = writer(n)
    with pytest.raises(BlockingIOError, match="would block"):
        packf(f, SPREAD)
    first = f.offers[0]
    took = first[: n or 0]
    # The release offers only the rest of the buffer, and only once.
    assert f.offers[1:] == ([first[len(took):]] if len(took) < len(first) else [])
    written = f.data().encode() if writer is TextBlockingOnce else f.data()
    stream = pack(SPREAD)
    assert max(stream) >= 0x80
    assert written == stream[: len(written)]
    assert len(written) == len(first.encode() if writer is TextBlockingOnce else first) > 8000
    assert f.flushes == 0


@pytest.mark.parametrize("blocked", [{1}, {2}, {1, 2}])
def test_buffered_writer_that_would_block_gets_each_byte_once(blocked):
    # Its buffer of 10000 bytes takes part of a piece of 8192 before it
    # raises, and tells how much in characters_written.
    raw = WouldBlock(blocked)
    fh = io.BufferedWriter(raw, buffer_size=10000)
    value = list(range(20000, 40000))
    with pytest.raises(BlockingIOError) as info:
        packf(fh, value)
    assert info.value.characters_written > 0
    fh.flush()
    stream = pack(value)
    assert len(raw.data) > 8192
    assert bytes(raw.data) == stream[: len(raw.data)]


# --- text mode ----------------------------------------------------------------


def test_text_mode_receives_str():
    f = TextRecorder()
    packf(f, [1])
    assert f.offers == ["\x01Q="]
    assert f.flushes == 1
    s = io.StringIO()
    packf(s, [1, "ab"])
    assert s.getvalue() == pack([1, "ab"]).decode()


# Streams that are valid UTF-8 as a whole: every tag, count and length
# stays below 0x80.
TEXTS = [
    ["héllo wörld", "✓ done", "𝄞 clef", "plain", "日本語"],
    ("ĀāĂăĄąĆćĈĉĊċČčĎďĐđĒēĔĕĖėĘęĚěĜĝĞğĠġĢģĤĥĦħĨĩĪīĬĭĮįİı", "€" * 40, "a€𝄞" * 8),
    ["é" * 30, "naïve", "ß\xff"],  # nothing above U+00FF
    ["€" * 30, "ĀĂ", "\uffff"],  # nothing above U+FFFF
    SPREAD,  # past the buffer: partial writes in the middle of the walk too
]


@pytest.mark.parametrize("value", TEXTS)
@pytest.mark.parametrize("take", [1, 2, 3, 5])
def test_text_mode_partial_writes_keep_every_byte_once(value, take):
    f = TextRecorder(take=take)
    packf(f, value)
    stream = pack(value)
    assert max(stream) >= 0x80  # the text holds multi-byte characters
    assert "".join(f.taken).encode() == stream
    assert f.flushes == 1


def test_text_mode_refuses_bytes_that_are_not_utf8():
    f = TextRecorder()
    with raises_internal() as info:
        packf(f, [b"\xff"])
    assert str(info.value).startswith("Tried to write non-utf8 data to a TextIO object.: ")
    assert len(str(info.value)) > len("Tried to write non-utf8 data to a TextIO object.: ")
    # nothing reaches write(), not even on release, and flush() is not called
    assert f.offers == [] and f.flushes == 0


# --- failures and what they leave behind ---------------------------------------


class BrokenStamp(datetime.tzinfo):
    def utcoffset(self, dt):
        raise OverflowError("no timestamp")


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([1, frozenset()], AttributeError, "Unsupported type-frozenset"),
        ([1, datetime.datetime(2020, 1, 1, tzinfo=BrokenStamp())], OverflowError, "no timestamp"),
        ([1, -(2**63)], OverflowError, "[MIN] Integer is out of bounds"),
        ([1, "\ud800"], UnicodeEncodeError, None),
    ],
)
def test_failed_encode_leaves_what_was_accepted(value, exc, message):
    f = Recorder()
    with pytest.raises(exc) as info:
        packf(f, value)
    if message is not None:
        assert str(info.value) == message
    assert f.offers == [bytes.fromhex("01 52 3D")]
    assert f.flushes == 0


def test_depth_failure_leaves_open_containers_behind():
    f = Recorder()
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        velmor.packf(f, [[1, [2]]], 1, 2, LIMIT, 0)
    assert f.offers == [bytes.fromhex("01 51 52")]
    assert f.flushes == 0


def test_no_write_method_fails_before_data_is_examined():
    deep = []
    deep.append(deep)
    for data in (None, frozenset(), deep):
        with pytest.raises(TypeError) as info:
            packf(object(), data)
        assert str(info.value) == "Object does not have a .write() method."


def test_write_lookup_error_is_passed_on():
    class Odd:
        @property
        def write(self):
            raise LookupError("hidden")

    with pytest.raises(LookupError, match="^hidden$"):
        packf(Odd(), None)


def test_missing_flush_fails_at_the_end():
    class WriteOnly:
        def __init__(self):
            self.offers = []

        def write(self, piece):
            self.offers.append(piece)
            return len(piece)

    f = WriteOnly()
    with pytest.raises(AttributeError):
        packf(f, [1, 2, 3])
    assert f.offers == [pack([1, 2, 3])]


def test_flush_error_is_passed_on():
    class Failing(Recorder):
        def flush(self):
            super().flush()
            raise BlockingIOError("later")

    f = Failing()
    with pytest.raises(BlockingIOError, match="^later$"):
        packf(f, [1])
    assert f.offers == [pack([1])] and f.flushes == 1


def test_write_error_is_passed_on_and_release_offers_the_buffer_again():
    def answer(piece):
        raise ValueError("disk full")

    f = Recorder(answer=answer)
    with pytest.raises(ValueError, match="^disk full$"):
        packf(f, [1, 2])
    assert f.offers == [pack([1, 2])] * 2
    assert f.flushes == 0


# --- in a child process: signals and containers changed by write() -------------


def test_pending_signal_ends_interrupted_retries():
    # write() is native code that always raises InterruptedError, so no
    # bytecode runs between retries: only the writer's own signal check can
    # deliver the alarm.
    code = """
        import ctypes, functools, signal, velmor
        set_none = ctypes.pythonapi.PyErr_SetNone
        set_none.restype = None
        class F:
            pass
        f = F()
        f.write = functools.partial(set_none, ctypes.py_object(InterruptedError))
        f.flush = lambda: None
        def on_alarm(signum, frame):
            raise KeyboardInterrupt("alarm")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            velmor.packf(f, [1, 2, 3], 1, 0, 0.0, 0)
        except KeyboardInterrupt as e:
            print("KeyboardInterrupt", e)
    """
    assert helpers.run_child(code, 60).stdout.strip() == "KeyboardInterrupt alarm"


@pytest.mark.parametrize(
    "value",
    [
        "[1]",  # write() first called by the final flush
        "[b'x' * 9000, 1]",  # write() called in the middle of the walk
    ],
)
def test_write_that_reenters_packf_ends_promptly(value):
    # At the default recursion limit the innermost write() fails; no level
    # may offer its buffer again into a write() that re-enters as deep.
    code = f"""
        import sys, velmor
        calls = 0
        class F:
            def write(self, piece):
                global calls
                calls += 1
                velmor.packf(self, {value}, 1, 0, 0.0, 0)
                return len(piece)
            def flush(self):
                pass
        try:
            velmor.packf(F(), {value}, 1, 0, 0.0, 0)
        except RecursionError:
            print("RecursionError", calls < 4 * sys.getrecursionlimit())
    """
    assert helpers.run_child(code, 30).stdout.strip() == "RecursionError True"


MUTATION = textwrap.dedent("""
    import velmor
    class F:
        def __init__(self, change):
            self.change, self.offers = change, []
        def write(self, piece):
            self.offers.append(bytes(piece))
            if self.change:
                self.change(), setattr(self, "change", None)
            return len(piece)
        def flush(self):
            pass
    def run(value, change):
        f = F(change)
        try:
            velmor.packf(f, value, 1, 0, 0.0, 0)
        except BaseException as e:
            print(type(e).__name__ + ":", str(e).splitlines()[0])
        else:
            got = b"".join(f.offers)
            print("ok", got == velmor.pack(value, 1, 0, 0.0, 0))
""")

BIG = "b'x' * 9000"  # a run that makes the writer call write() mid-walk


@pytest.mark.parametrize(
    "setup, expected",
    [
        # lists: shrunk or grown while walked, before the walk, or at its end
        (f"v = [{BIG}, 1, 2, 3]; run(v, lambda: v.__delitem__(slice(1, None)))",
         "RuntimeError: list changed size during iteration"),
        (f"v = [{BIG}, 1, 2, 3]; run(v, lambda: v.append(4))",
         "RuntimeError: list changed size during iteration"),
        (f"v = [1, 2, {BIG}]; run(v, v.clear)", "RuntimeError: list changed size during iteration"),
        # the filler fills the buffer, so the inner list's tag write calls write()
        (f"inner = [1, 2]; v = [b'f' * 8187, inner]; run(v, lambda: inner.append(3))",
         "RuntimeError: list changed size during iteration"),
        (f"inner = list(range(20)); v = [b'f' * 8187, inner]; run(v, inner.clear)",
         "RuntimeError: list changed size during iteration"),
        # an item replaced in place is written as it is when reached
        (f"v = [{BIG}, 1, 2]; run(v, lambda: v.__setitem__(2, 'new'))", "ok True"),
        # dicts and sets
        (f"d = {{'a': {BIG}, 'b': 1}}; run(d, lambda: d.__setitem__('c', 2))",
         "InternalError: dictionary changed size during iteration"),
        (f"d = {{'a': {BIG}, 'b': 1}}; run(d, lambda: d.pop('b'))",
         "InternalError: dictionary changed size during iteration"),
        (f"d = {{'a': {BIG}, 'b': 1}}; run(d, lambda: (d.pop('a'), d.__setitem__('z', 2)))",
         "InternalError: dictionary keys changed during iteration"),
        (f"d = {{'a': {BIG}, 'b': 1, 'c': 2}}; run(d, lambda: (d.pop('b'), d.__setitem__('z', 3)))",
         "ok True"),
        (f"s = {{{BIG}, 1, 2}}; run(s, lambda: s.add(3))",
         "InternalError: set iteration should be infallible: Set changed size during iteration"),
        (f"s = {{{BIG}, 1, 2}}; run(s, lambda: s.discard(2 if 2 in s else 1))",
         "InternalError: set iteration should be infallible: Set changed size during iteration"),
    ],
)
def test_containers_changed_by_write(setup, expected):
    assert helpers.run_child(MUTATION + "\n" + setup).stdout.strip() == expected


def test_repeated_long_text_follows_content_when_write_frees_strings():
    # write() drops the first long text and puts fresh texts of the same
    # length in later slots, so an address may be reused: each slot must
    # still read back as its own text.
    n = 300
    data = ["a" * n, b"x" * 9000, None, "a" * n, None, b"y" * 9000, None]
    made = []

    class Swapper(io.BytesIO):
        def write(self, b):
            if data[0] is not None:
                data[0] = None
                for i in (2, 4, 6):
                    made.append("".join(chr(98 + (i + k) % 20) for k in range(n)))
                    data[i] = made[-1]
            return super().write(b)

    f = Swapper()
    velmor.packf(f, data, 1, 0, 268435455.0, 100)
    out, _ = velmor.unpack(f.getvalue(), 1, 0)
    assert out[2:] == data[2:]
    assert out[3] == "a" * n
