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
  openssl tk-tktray libtk-img libcap2-bin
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

# One dpkg-query for the whole list: the names of the packages that are not
# installed (unknown to dpkg or in any other state).
missing_packages() {
  local -A installed=()
  local name status
  while read -r name status; do
    if [ "$status" = ii ]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${ALL[@]}" 2>/dev/null || true)
  local p
  for p in "${ALL[@]}"; do
    if [ -z "${installed[$p]:-}" ]; then echo "$p"; fi
  done
}

mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Several builds may start at once (worktrees, parallel CI steps): apt holds
# its own lock and fails the second caller, so callers queue here and look
# again once the first install is done.
# The lock file may have been left by another user (root's earlier set-up):
# flock works on a descriptor opened for reading, which anyone may open.
lock="${TMPDIR:-/tmp}/kestrava-deps.lock"
[ -e "$lock" ] || : >>"$lock"
exec 9<"$lock"
if ! flock -n 9; then
  echo "deps: waiting for another set-up to finish installing packages (lock $lock)"
  flock 9
  mapfile -t missing < <(missing_packages)
  if [ ${#missing[@]} -eq 0 ]; then
    exit 0
  fi
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps: installing the missing packages needs root, and there is no sudo:" \
      "run 'apt-get install ${missing[*]}' as root, then this again" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt waits for a dpkg lock held by another package manager instead of
# failing; its own "Waiting for cache lock" lines say so.
APT_OPTS=(-o DPkg::Lock::Timeout=900)
echo "deps: apt-get update (downloading the package lists)"
$SUDO apt-get "${APT_OPTS[@]}" update -qq
echo "deps: apt-get install (${#missing[@]} packages)"
$SUDO apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is a test peer only: never leave the distribution's default site running.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$SUDO service nginx stop >/dev/null 2>&1 || true
