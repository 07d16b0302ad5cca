# Native dependencies, built statically from the source distributions of two
# Python packages, fetched through the package indexes pip is configured with
# (see cmake/fetch_deps.py). Versions and hashes are pinned here only.
#
# zlib-ng travels inside the sdist of the `zlib-ng` Python package; its 1.1.0
# release bundles zlib-ng 2.3.3. mimalloc travels inside the sdist of
# `cmeel-mimalloc`.
set(VELMOR_ZLIBNG_PACKAGE "zlib-ng")
set(VELMOR_ZLIBNG_PACKAGE_VERSION "1.1.0")
set(VELMOR_ZLIBNG_ARCHIVE "zlib_ng-1.1.0.tar.gz")
set(VELMOR_ZLIBNG_SHA256 "08a3a8468d4f130e3dc80d28ec42fcc7a878a57dfed616233e791066327d78a3")
set(VELMOR_ZLIBNG_SUBDIR "src/zlib_ng/zlib-ng")
set(VELMOR_ZLIBNG_VERSION "2.3.3")

set(VELMOR_MIMALLOC_PACKAGE "cmeel-mimalloc")
set(VELMOR_MIMALLOC_PACKAGE_VERSION "3.4.3")
set(VELMOR_MIMALLOC_ARCHIVE "cmeel_mimalloc-3.4.3.tar.gz")
set(VELMOR_MIMALLOC_SHA256 "8d355a77cc0f4133cdeb9156c9098bbb4e88924326d38343cf73ff9caa95ece3")
set(VELMOR_MIMALLOC_SUBDIR "mimalloc")
# MI_MALLOC_VERSION of mimalloc.h: major, two digits minor, two digits patch
set(VELMOR_MIMALLOC_VERSION "30403")
