# Bounded fuzz runs of the readers over the sanitizer build (the wheel of the
# sanitizer step): libFuzzer (atheris) and the plain mutation loop, side by
# side when there are cores for both.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv fuzz 3.11)
wheel=$(VELMOR_SANITIZE=address,undefined module_wheel asan "$venv")
"$venv/bin/python" -m pip install -q "$wheel" atheris
work=$(mktemp -d)
random_pid=
trap '[ -z "$random_pid" ] || kill "$random_pid" 2>/dev/null; rm -rf "$work"' EXIT
# gcc's sanitizer runtime would answer libFuzzer's coverage calls with its
# own empty ones; a shared libFuzzer loaded before it takes them instead.
atheris_dir=$("$venv/bin/python" -c "import atheris; print(atheris.path())")
g++ -shared -o "$work/libfuzzer.so" -Wl,--whole-archive "$atheris_dir/libclang_rt.fuzzer_no_main.a" \
    -Wl,--no-whole-archive -lpthread
sanitizer_env
asan_preload=$LD_PRELOAD
mkdir "$work/corpus"
"$venv/bin/python" fuzz/fuzz_velmor.py --write-corpus "$work/corpus"
# Both runs are bounded by the clock, so each gets its whole time only on a
# core of its own.
random_run=("$venv/bin/python" fuzz/fuzz_velmor.py --random 60 1)
if [ "$(cores)" -ge 2 ]; then
    "${random_run[@]}" > "$work/random.log" 2>&1 &
    random_pid=$!
fi
LD_PRELOAD="$work/libfuzzer.so $asan_preload" ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" \
    "$venv/bin/python" fuzz/fuzz_velmor.py -max_total_time=90 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/" "$work/corpus"
if [ -n "$random_pid" ]; then
    rc=0
    wait "$random_pid" || rc=$?
    random_pid=
    cat "$work/random.log"
    exit "$rc"
fi
"${random_run[@]}"
