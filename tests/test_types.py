"""The shipped type stubs: they match the module, type checkers find them,
a correct script passes and each typical mistake is flagged on its line."""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import velmor

import helpers

CORRECT = """\
import io
import tempfile
from typing import Any

import velmor

stream: bytes = velmor.pack([1, "ab", 300], 1, 0, 268435455.0, 100)
velmor.pack(data={"k": None}, protocol_version=1, max_depth=0, float_limit=0, string_length_limit=0)
value: Any
end: int
value, end = velmor.unpack(stream, 1, 0)
velmor.unpack(bytearray(stream), 1, 0)
velmor.unpack(list(stream), 1, 0)
velmor.unpack(memoryview(stream), 1, 0)
trace: str = velmor.explains(stream, 1, 0)
velmor.packf(io.BytesIO(), [1], 1, 0, 0.0, 0)
velmor.packf(io.StringIO(), [1], 1, 0, 0.0, 0)
with tempfile.TemporaryFile() as f:
    velmor.packf(f, [1.5], 1, 0, 0.0, 0)
    f.flush()
    fd = f.fileno()
    got: tuple[Any, int] = velmor.unpackf(fd, 1, 0)
    velmor.explain(fd, io.StringIO(), 1, 0)
    velmor.explain(fd, io.BytesIO(), 1, 0)
    total: int = velmor.checksum_file(fd)
sum_: int = velmor.checksum(stream)
encoded: bytes = velmor.encode_float(1.5) + velmor.encode_varint(300)
number, used = velmor.decode_varint(b"\\xac\\x02", 0)
assert number + used == 302
assert value == [1, "ab", 300] and got[0] == [1.5]
"""

# Each line that ends in "# wrong" holds a call a checker must flag.
MISTAKES = """\
import io

import velmor

stream = velmor.pack([1], 1, 0, 0.0, 0)
velmor.pack([1], 1, 0, 0.0)  # wrong
velmor.pack([1], "1", 0, 0.0, 0)  # wrong
velmor.pack(data=[1], protocol_version=1, max_depth=0, float_limit=0.0, string_limit=0)  # wrong
velmor.unpack(stream.hex(), 1, 0)  # wrong
velmor.unpack(stream, 1, 0, 0)  # wrong
velmor.unpackf(open("stream.bin", "rb"), 1, 0)  # wrong
velmor.packf("stream.bin", [1], 1, 0, 0.0, 0)  # wrong
velmor.packf([1], io.BytesIO(), 1, 0, 0.0, 0)  # wrong
velmor.explain(stream, io.StringIO(), 1, 0)  # wrong
velmor.checksum(bytearray(stream))  # wrong
velmor.encode_varint(1.5)  # wrong
value, end, extra = velmor.unpack(stream, 1, 0)  # wrong
trace: bytes = velmor.explains(stream, 1, 0)  # wrong
count: str = velmor.decode_varint(stream, 0)[0]  # wrong
"""


def wrong_lines():
    return {i for i, line in enumerate(MISTAKES.splitlines(), 1) if line.endswith("# wrong")}


def stub_path():
    here = os.path.dirname(velmor.__file__)
    installed = os.path.join(here, "velmor-stubs", "__init__.pyi")
    assert os.path.exists(installed), "the stubs are not installed beside the module"
    return installed


def test_stubs_match_the_module():
    tree = ast.parse(open(stub_path()).read())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert sorted(functions) == sorted(velmor.__all__)
    assert sorted(n for n in dir(velmor) if not n.startswith("__")) == sorted(functions)
    for name, node in functions.items():
        names = [a.arg for a in node.args.args]
        assert f"({', '.join(names)})" == getattr(velmor, name).__text_signature__, name


@pytest.fixture
def scripts(tmp_path):
    (tmp_path / "correct.py").write_text(CORRECT)
    (tmp_path / "mistakes.py").write_text(MISTAKES)
    return tmp_path


def checkers(tmp_path):
    """The commands of the installed checkers, each run on both scripts."""
    pytest.importorskip("mypy", reason="mypy is not installed (the test extra installs it)")
    cmds = {"mypy": [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-column-numbers",
                     "--cache-dir", str(tmp_path / ".mypy_cache"), "--python-executable", sys.executable]}
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable))
    if pyright and shutil.which("node"):
        config = tmp_path / "pyrightconfig.json"
        config.write_text('{"typeCheckingMode": "strict", "reportMissingModuleSource": false}')
        cmds["pyright"] = [pyright, "--pythonpath", sys.executable, "-p", str(config)]
    return cmds


def flagged(checker, output, script):
    if checker == "mypy":
        pattern = re.escape(script) + r":(\d+):\d+: error:"
    else:
        pattern = re.escape(script) + r":(\d+):\d+ - error:"
    return {int(m) for m in re.findall(pattern, output)}


def test_checkers_accept_correct_calls_and_flag_each_mistake(scripts):
    # The correct script also runs: the stubs promise nothing the module refuses.
    helpers.run_child(args=["correct.py"], cwd=scripts, timeout=60)
    # The checkers never load the module: a sanitizer runtime stays out of them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    procs = {name: subprocess.Popen(cmd + ["correct.py", "mistakes.py"], cwd=scripts, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, env=env)
             for name, cmd in checkers(scripts).items()}
    for name, proc in procs.items():
        out = proc.communicate(timeout=120)[0]
        assert flagged(name, out, "correct.py") == set(), f"{name}:\n{out}"
        assert flagged(name, out, "mistakes.py") == wrong_lines(), f"{name}:\n{out}"
