# The README's test command under CPython 3.13, in a venv of its own.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv 3.13 3.13)
"$venv/bin/python" -m pip install -q -Cbuild-dir="$root/build/ci-3.13" ".[test]"
"$venv/bin/python" -m pytest -q -p no:cacheprovider
