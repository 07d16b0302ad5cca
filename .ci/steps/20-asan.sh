# The whole test suite against an address- and UB-sanitizer build, in which
# the module's own heap goes through the allocator the sanitizer instruments.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv asan 3.11)
VELMOR_SANITIZE=address,undefined "$venv/bin/python" -m pip install -q -Cbuild-dir="$root/build/ci-asan" ".[test]"
sanitizer_env
"$venv/bin/python" -m pytest -q -p no:cacheprovider
