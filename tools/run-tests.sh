#!/bin/sh
# Builds the x86-64, 32-bit x86 and sanitizer builds and runs every test of
# each under one headless X server, then the decoder tests under
# ThreadSanitizer. TARNWICK_FORCE_QEMU=1 runs the 32-bit tests
# under qemu-i386 even where the kernel could execute them.
set -u
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

build() { # dir, extra cmake arguments...
    dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

build build64 || exit 1
build build32 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake \
    -DTARNWICK_FORCE_QEMU="${TARNWICK_FORCE_QEMU:-OFF}" || exit 1
build build-asan -DTARNWICK_SANITIZE=ON || exit 1
# ThreadSanitizer only for the decoder, the engine's one second thread.
cmake -S . -B build-tsan -G Ninja -DTARNWICK_TSAN=ON >/dev/null &&
    cmake --build build-tsan -j "$jobs" --target decoder_tests || exit 1

. tools/xvfb.sh
tmp=$(mktemp -d)
xvfb=
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
start_xvfb "$tmp" || exit 1

# Lua states and pools live until exit by design; leaks are not faults here.
export ASAN_OPTIONS=detect_leaks=0
failed=
for dir in build64 build32 build-asan; do
    echo "=== tests of $dir"
    # Mesa's llvmpipe JIT crashes under qemu-i386; its softpipe rasterizer
    # draws the same pictures there, so the 32-bit build always uses it.
    driver=
    [ "$dir" = build32 ] && driver=softpipe
    GALLIUM_DRIVER=${driver:-llvmpipe} ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 || failed="$failed $dir"
done
# A data race is a failure (ThreadSanitizer exits with status 66). Mesa's
# llvmpipe threads are not ours to check: softpipe draws without threads.
echo "=== decoder tests of build-tsan"
TSAN_OPTIONS=halt_on_error=1 GALLIUM_DRIVER=softpipe \
    ctest --test-dir build-tsan -R '^Decoder\.' -j "$jobs" --output-on-failure --timeout 600 ||
    failed="$failed build-tsan"
if [ -n "$failed" ]; then
    echo "=== tests FAILED in:$failed"
    exit 1
fi
echo "=== tests passed in build64, build32, build-asan and build-tsan"
