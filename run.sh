#!/usr/bin/env bash
# ./run.sh          build, install into dist/ and run the streaming server
# ./run.sh manager  build, install into dist/ and open the desktop manager
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build" "$root/dist" -DVR_TESTS=OFF
if [ "${1:-}" = "manager" ]; then
  exec "$root/dist/launcher"
fi
cd "$root/dist/kestrava-rtsp-server"
exec ./Vidrelay "$@"
