# The sdist holds what a build needs and nothing generated; built from it in
# a fresh venv, the module passes the suite.
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
venv=$(fresh_venv sdist 3.12)
"$venv/bin/python" -m pip install -q build
"$venv/bin/python" -m build -q --sdist --outdir "$work" . >/dev/null
sdist=$(ls "$work"/velmor-*.tar.gz)
listing=$(tar tzf "$sdist")
for want in LICENSE LICENSES/zlib-ng.txt LICENSES/mimalloc.txt stubs/velmor-stubs/__init__.pyi cmake/fetch_deps.py tests/; do
    grep -q "^velmor-[^/]*/$want" <<<"$listing" || { echo "sdist lacks $want" >&2; exit 1; }
done
if grep -E '/(\.ci-venv-|\.venv|\.deps/|build/|dist/)' <<<"$listing"; then
    echo "sdist holds generated folders (above)" >&2; exit 1
fi
"$venv/bin/python" -m pip install -q "$sdist[test]"
tar xzf "$sdist" -C "$work"
# The suite of the sdist itself, against the module installed from it.
(cd "$work"/velmor-*/ && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
