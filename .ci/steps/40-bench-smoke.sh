# A short benchmark run keeps the benchmark working; it reports, never fails on speed.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv bench 3.11)
"$venv/bin/python" -m pip install -q -Cbuild-dir="$root/build/ci-3.11" .
# Peers missing for this interpreter are left out of the report.
"$venv/bin/python" -m pip install -q -r bench/requirements.txt || true
"$venv/bin/python" bench/bench.py --quick
