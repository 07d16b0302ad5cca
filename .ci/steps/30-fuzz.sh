# Bounded fuzz runs of the readers over the sanitizer build: libFuzzer
# (atheris), then the plain mutation loop.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv fuzz 3.11)
VELMOR_SANITIZE=address,undefined "$venv/bin/python" -m pip install -q -Cbuild-dir="$root/build/ci-asan" . atheris
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# gcc's sanitizer runtime would answer libFuzzer's coverage calls with its
# own empty ones; a shared libFuzzer loaded before it takes them instead.
atheris_dir=$("$venv/bin/python" -c "import atheris; print(atheris.path())")
g++ -shared -o "$work/libfuzzer.so" -Wl,--whole-archive "$atheris_dir/libclang_rt.fuzzer_no_main.a" \
    -Wl,--no-whole-archive -lpthread
sanitizer_env
asan_preload=$LD_PRELOAD
mkdir "$work/corpus"
"$venv/bin/python" fuzz/fuzz_velmor.py --write-corpus "$work/corpus"
LD_PRELOAD="$work/libfuzzer.so $asan_preload" ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" \
    "$venv/bin/python" fuzz/fuzz_velmor.py -max_total_time=90 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/" "$work/corpus"
"$venv/bin/python" fuzz/fuzz_velmor.py --random 60 1
