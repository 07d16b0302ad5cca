# An isolated front end from a clone: uv builds the sdist and, from it, the
# wheel, whose environment holds only the build requirements; the wheel
# installs and imports. The prefix starts empty, so the native sources are
# fetched from inside that environment, as on a new user's machine.
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
venv=$(fresh_venv uv 3.11)
"$venv/bin/python" -m pip install -q uv
VELMOR_DEPS_PREFIX="$work/deps" "$venv/bin/uv" build -q --python "$venv/bin/python" --out-dir "$work/dist" .
ls "$work"/dist/velmor-*.tar.gz >/dev/null
"$venv/bin/uv" pip install -q --python "$venv/bin/python" "$work"/dist/velmor-*.whl
"$venv/bin/python" -c "import velmor; assert velmor.unpack(velmor.pack([1, 'ab'], 1, 0, 0.0, 0), 1, 0) == ([1, 'ab'], 6)"
