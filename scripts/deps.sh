#!/usr/bin/env bash
# The one list of Debian packages this project needs. Idempotent: apt runs
# only when something is missing.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libssl-dev librtmp-dev libsrt-gnutls-dev libsrtp2-dev zlib1g-dev
  tcl8.6-dev tk8.6-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxinerama-dev libxtst-dev
  libxcb-xinerama0-dev libxcb-screensaver0-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxcb-composite0-dev
  libpulse-dev libpugixml-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
RUN_PKGS=(
  openssl tk-tktray libtk-img
)
TEST_PKGS=(
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 python3 python3-gi python3-websockets
  nginx libnginx-mod-rtmp srt-tools curl iproute2 libjpeg-turbo-progs
  xvfb openbox x11-utils x11-xserver-utils xdotool trayer xclip desktop-file-utils fonts-noto-color-emoji
  pulseaudio pulseaudio-utils
)

ALL=("${BUILD_PKGS[@]}" "${RUN_PKGS[@]}" "${TEST_PKGS[@]}")

# Several builds may start at once (worktrees, parallel CI steps): apt holds
# its own lock and fails the second caller, so callers queue here and look
# again once the first install is done.
exec 9>"${TMPDIR:-/tmp}/kestrava-deps.lock"
flock 9

missing=()
for p in "${ALL[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is a test peer only: never leave the distribution's default site running.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$SUDO service nginx stop >/dev/null 2>&1 || true
