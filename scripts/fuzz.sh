#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang tree and runs each briefly over its
# corpus: scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"; seconds="${2:-15}"
if ! ls "$root"/tests/fuzz/targets-*.cmake >/dev/null 2>&1; then
  echo "fuzz: no targets"; exit 0
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVR_FUZZ=ON -DVR_FUZZ_SECONDS="$seconds" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target fuzz_all -j"$(nproc)"
cd "$build"
ctest -L fuzz -j"$(nproc)" --output-on-failure
