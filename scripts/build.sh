#!/usr/bin/env bash
# Configure, build and install one build tree: scripts/build.sh BUILD_DIR DIST_DIR [cmake options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"; dist="$2"; shift 2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX="$dist" "$@" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" >/dev/null
