# The README's test command under CPython 3.13, in a venv of its own: the
# module built for this interpreter, then the whole suite.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv 3.13 3.13)
wheel=$(module_wheel 3.13 "$venv")
"$venv/bin/python" -m pip install -q "$wheel[test]"
"$venv/bin/python" -m pytest -q -p no:cacheprovider
