# The whole test suite against an address- and UB-sanitizer build of the module.
set -euo pipefail
root=$PWD
venv="$root/.ci-venv-asan"
rm -rf "$venv"
"$(ls -d /root/.pyenv/versions/3.11.*/bin/python | sort -V | tail -n 1)" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
VELMOR_SANITIZE=address,undefined "$venv/bin/python" -m pip install -q ".[test]"
# The interpreter is not instrumented: load the runtime first, and leave
# leak checking to the leak test (the interpreter keeps memory at exit).
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export VELMOR_SANITIZED=1
# Sanitized frames are larger; give the deep-nesting tests the room they have in a normal build.
ulimit -s 65536 || true
"$venv/bin/python" -m pytest -q -p no:cacheprovider
