# The README's test command under CPython 3.10, in a venv of its own: the
# module built for this interpreter, then the whole suite.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv 3.10 3.10)
wheel=$(module_wheel 3.10 "$venv")
"$venv/bin/python" -m pip install -q "$wheel[test]"
"$venv/bin/python" -m pytest -q -p no:cacheprovider
