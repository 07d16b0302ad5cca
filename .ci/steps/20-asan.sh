# The whole test suite against an address- and UB-sanitizer build, in which
# the module's own heap goes through the allocator the sanitizer instruments.
# The fuzz step installs the same wheel.
source "$(dirname "$0")/../lib.sh"
venv=$(fresh_venv asan 3.11)
wheel=$(VELMOR_SANITIZE=address,undefined module_wheel asan "$venv")
"$venv/bin/python" -m pip install -q "$wheel[test]"
sanitizer_env
"$venv/bin/python" -m pytest -q -p no:cacheprovider
