#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, installs a
# test program folder and runs every unit and end-to-end test through ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
build="$root/build-test"
"$root/scripts/build.sh" "$build" "$build/dist" -DVR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# Library code and peers (FFmpeg, Tk) keep process-lifetime allocations; the
# unit tests switch leak checking on for themselves.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
