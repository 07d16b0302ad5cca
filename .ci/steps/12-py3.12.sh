# The README's test command under CPython 3.12, in a venv of its own.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv 3.12 3.12)
"$venv/bin/python" -m pip install -q -Cbuild-dir="$root/build/ci-3.12" ".[test]"
"$venv/bin/python" -m pytest -q -p no:cacheprovider
