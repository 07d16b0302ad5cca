# Bounded fuzz runs of the readers: libFuzzer (atheris) over the normal build,
# then the plain mutation loop over the sanitizer build.
set -euo pipefail
root=$PWD
venv="$root/.ci-venv-3.11"
"$venv/bin/python" -m pip install -q atheris
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$venv/bin/python" fuzz/fuzz_velmor.py --write-corpus "$corpus"
"$venv/bin/python" fuzz/fuzz_velmor.py -max_total_time=90 -timeout=10 -rss_limit_mb=4096 "$corpus"

asan="$root/.ci-venv-asan"
if [ -x "$asan/bin/python" ]; then
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$asan/bin/python" fuzz/fuzz_velmor.py --random 60 1
fi
