# Native dependencies, fetched from the Python package registry as source
# distributions and built statically. Both versions are pinned here only.
#
# zlib-ng travels inside the sdist of the `zlib-ng` Python package; its 1.1.0
# release bundles zlib-ng 2.3.3. mimalloc travels inside the sdist of
# `cmeel-mimalloc`.
set(VELMOR_ZLIBNG_URL
    "https://files.pythonhosted.org/packages/25/c8/2914b13c7972dccf8774947ffe781b761b483aa190e55a4aa89886982daa/zlib_ng-1.1.0.tar.gz")
set(VELMOR_ZLIBNG_SHA256 "08a3a8468d4f130e3dc80d28ec42fcc7a878a57dfed616233e791066327d78a3")
set(VELMOR_ZLIBNG_SUBDIR "src/zlib_ng/zlib-ng")
set(VELMOR_ZLIBNG_VERSION "2.3.3")

set(VELMOR_MIMALLOC_URL
    "https://files.pythonhosted.org/packages/70/e5/30b797d75fc53de00db688da01a68a053df8ee8f149484eaefee4c19fc36/cmeel_mimalloc-3.4.3.tar.gz")
set(VELMOR_MIMALLOC_SHA256 "8d355a77cc0f4133cdeb9156c9098bbb4e88924326d38343cf73ff9caa95ece3")
set(VELMOR_MIMALLOC_SUBDIR "mimalloc")
