#!/usr/bin/env bash
# ./run.sh [Vidrelay options]  build, install into dist/ and run the streaming server
# ./run.sh manager             build, install into dist/ and open the desktop manager
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
here="$PWD"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build" "$root/dist" -DVR_TESTS=OFF
server="$root/dist/kestrava-rtsp-server/Vidrelay"
"$root/scripts/grant_low_ports.sh" "$server"
if [ "${1:-}" = "manager" ]; then
  exec "$root/dist/launcher"
fi
# The server runs in its own folder; a relative -c path means one from where
# the user stands.
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "-c" ] && [ $# -ge 2 ]; then
    case "$2" in
      /*) args+=(-c "$2") ;;
      *) args+=(-c "$here/$2") ;;
    esac
    shift 2
  else
    args+=("$1")
    shift
  fi
done
cd "$root/dist/kestrava-rtsp-server"
exec ./Vidrelay "${args[@]}"
