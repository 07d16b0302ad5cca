"""The module in more than one interpreter: each keeps its own classes,
names and InternalError, and gives them back when it ends."""

import pytest

import helpers

try:
    import _testcapi

    HAVE_SUBINTERP = hasattr(_testcapi, "run_in_subinterp")
except ImportError:
    HAVE_SUBINTERP = False

pytestmark = pytest.mark.skipif(not HAVE_SUBINTERP, reason="no way to run a sub-interpreter here")


# Runs in the sub-interpreter; writes what it saw to `path`.
SUB = """
import io, os, velmor

class Text(io.TextIOBase):
    def __init__(self):
        self.got = []
    def write(self, s):
        self.got.append(s)
        return len(s)

w = Text()
velmor.packf(w, ["x", 7], 1, 0, 0.0, 0)  # bytes that are UTF-8 too
with open(PATH + ".in", "wb") as f:
    f.write(b"\\x01\\x29A")
fd = os.open(PATH + ".in", os.O_RDONLY)
velmor.explain(fd, w, 1, 0)
os.close(fd)
try:
    velmor.checksum_file(-1)
except BaseException as e:
    internal = (type(e).__name__, isinstance(e, Exception))
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
values = ["a" * 300, {"k": None}, datetime(2024, 5, 1, 12, tzinfo=ZoneInfo("UTC")),
          datetime(2024, 5, 1, 12, tzinfo=timezone(timedelta(hours=2)))]
back = velmor.unpack(velmor.pack(values, 1, 0, 0.0, 0), 1, 0)[0]
same = back == values and type(back[2].tzinfo) is ZoneInfo
with open(PATH, "w") as f:
    f.write(repr((sorted({type(p).__name__ for p in w.got}), internal, same)))
"""


def test_text_writer_in_a_sub_interpreter_receives_str(tmp_path):
    """The main interpreter uses the module first (text writer, zone look-up,
    InternalError), then a sub-interpreter imports it afresh: its own
    io.TextIOBase decides text mode there, its own ZoneInfo makes the zones,
    and its InternalError is raised."""
    path = tmp_path / "seen"
    sub = f"PATH = {str(path)!r}\n" + SUB
    lines = helpers.run_child(f"""
        import io, _testcapi, velmor
        from datetime import datetime
        from zoneinfo import ZoneInfo
        dt = datetime(2024, 5, 1, tzinfo=ZoneInfo("UTC"))
        assert velmor.unpack(velmor.pack(dt, 1, 0, 0.0, 0), 1, 0)[0] == dt
        out = io.StringIO()
        velmor.packf(out, "main first", 1, 0, 0.0, 0)
        assert isinstance(out.getvalue(), str)
        try:
            velmor.checksum_file(-1)
        except BaseException as e:
            assert type(e).__name__ == "InternalError"
        for _ in range(2):
            assert _testcapi.run_in_subinterp({sub!r}) == 0
            print(open({str(path)!r}).read())
        # Still whole after the sub-interpreters ended.
        out = io.StringIO()
        velmor.packf(out, "main again", 1, 0, 0.0, 0)
        print(type(out.getvalue()).__name__)
    """, 60).stdout.splitlines()
    expected = repr((["str"], ("InternalError", False), True))
    assert lines == [expected, expected, "str"]


def test_module_objects_are_freed_without_harm():
    """Module objects made and dropped again, in the main interpreter and in
    sub-interpreters, free their state; finalisation then runs clean."""
    lines = helpers.run_child("""
        import gc, importlib.util, io, sys, _testcapi
        import velmor
        for _ in range(3):
            found = importlib.util.find_spec("velmor")
            m = importlib.util.module_from_spec(found)
            found.loader.exec_module(m)
            f = m.packf
            del m
            gc.collect()
            out = io.StringIO()
            f(out, "kept alive by its function", 1, 0, 0.0, 0)
            assert isinstance(out.getvalue(), str)
            del f
            gc.collect()
        code = "import velmor, io; o = io.StringIO(); velmor.packf(o, 'x', 1, 0, 0.0, 0); assert isinstance(o.getvalue(), str)"
        assert all(_testcapi.run_in_subinterp(code) == 0 for _ in range(5))
        print("ok")
    """, 60).stdout.splitlines()
    assert lines == ["ok"]


def test_reading_empty_tuples_in_a_sub_interpreter_leaves_them_untracked():
    """From 3.12 on the empty tuple is one object for every interpreter: the
    collector of none of them may take it."""
    lines = helpers.run_child("""
        import gc, _testcapi
        code = ("import gc, velmor\\n"
                "for s in (velmor.pack([(), ((),)], 1, 0, 0.0, 0), bytes.fromhex('010f00')):\\n"
                "    velmor.unpack(s, 1, 0)\\n"
                "assert not gc.is_tracked(())\\n")
        assert _testcapi.run_in_subinterp(code) == 0
        print(gc.is_tracked(()))
        gc.collect()
    """, 60).stdout.splitlines()
    assert lines == ["False"]
