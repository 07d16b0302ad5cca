# Shared by .ci/run and every step; each step can also run alone from the
# repository root: bash .ci/steps/<step>.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# One prefix of built native dependencies for every build of a run: the first
# build makes it, the others reuse it.
export VELMOR_DEPS_PREFIX="${VELMOR_DEPS_PREFIX:-$root/.deps}"

# The cores this run may use: a runner's affinity (taskset) can leave fewer
# than the machine has.
cores() { nproc; }

# The wheel of one variant of the module (3.11, asan, ...), built by the
# venv's interpreter with VELMOR_SANITIZE as the caller sets it: module_wheel
# NAME VENV prints its path. Under .ci/run (VELMOR_CI_WHEELS set) each variant
# is built once and the later steps install the same file; a step run alone
# builds its own afresh.
module_wheel() {
    local name=$1 venv=$2 dir
    if [ -n "${VELMOR_CI_WHEELS:-}" ]; then
        dir="$VELMOR_CI_WHEELS/$name"
    else
        dir="$root/build/ci-wheel-$name"
        rm -rf "$dir"
    fi
    if ! compgen -G "$dir/velmor-*.whl" >/dev/null; then
        "$venv/bin/python" -m pip wheel -q --no-deps -Cbuild-dir="$root/build/ci-$name" -w "$dir" . >&2 || return
    fi
    local wheels=("$dir"/velmor-*.whl)
    echo "${wheels[0]}"
}

# The public corpora beside the repository, when there; without them the
# tests use synthetic documents.
if [ -d "$root/../shared/bench-data" ]; then
    export VELMOR_BENCH_DATA="$(cd "$root/../shared/bench-data" && pwd)"
else
    unset VELMOR_BENCH_DATA
fi

# The interpreter of a CPython version (3.11): pythonX.Y on PATH if it runs,
# else the one pyenv has installed.
python_for() {
    local v=$1 p
    for p in "$(command -v "python$v" || true)" \
             "$(pyenv prefix "$v" 2>/dev/null | head -n 1)/bin/python$v"; do
        if [ -n "$p" ] && [ -x "$p" ] && \
           "$p" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$v'.split('.'))))" 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    echo "CI: CPython $v not found (no working python$v on PATH, none from 'pyenv prefix $v')" >&2
    return 1
}

# A fresh virtual environment of its own for one step: fresh_venv NAME VERSION
fresh_venv() {
    local venv="$root/.ci-venv-$1" py
    py=$(python_for "$2")
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    echo "$venv"
}

sanitizer_env() {
    # The interpreter is not instrumented: load the runtimes first, and leave
    # leak checking to the leak test (the interpreter keeps memory at exit).
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export VELMOR_SANITIZED=1
    # Sanitized frames are larger; give the deep-nesting tests the room they have in a normal build.
    ulimit -s 65536 || true
}
