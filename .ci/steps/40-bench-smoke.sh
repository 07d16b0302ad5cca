# A short benchmark run keeps the benchmark working; it reports, never fails on speed.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv bench 3.11)
# The module of the 3.11 step (built here when this step runs alone).
wheel=$(module_wheel 3.11 "$venv")
"$venv/bin/python" -m pip install -q "$wheel"
# Peers missing for this interpreter are left out of the report.
"$venv/bin/python" -m pip install -q -r bench/requirements.txt || true
"$venv/bin/python" bench/bench.py --quick
