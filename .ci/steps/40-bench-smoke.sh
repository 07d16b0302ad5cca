# A short benchmark run keeps the benchmark working; it reports, never fails on speed.
set -euo pipefail
root=$PWD
venv="$root/.ci-venv-3.11"
"$venv/bin/python" -m pip install -q -r bench/requirements.txt || true
for d in "$root/../shared/bench-data" /work/shared/bench-data; do
    if [ -d "$d" ]; then export VELMOR_BENCH_DATA="$d"; break; fi
done
"$venv/bin/python" bench/bench.py --quick
