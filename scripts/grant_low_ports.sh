#!/usr/bin/env bash
# Lets the installed server listen on ports below 1024 (the shipped
# configuration's 554, 322, 80 and 443, which recorders expect of a camera)
# when run by an ordinary user: scripts/grant_low_ports.sh PROGRAM
# Grants CAP_NET_BIND_SERVICE as a file capability when this user is root or
# may use sudo without a password; says in one line what to do otherwise.
# A rebuilt program is a new file without the capability, so this runs after
# every install and does nothing when the capability is already there.
set -euo pipefail
program="$1"
export PATH="$PATH:/usr/sbin:/sbin"
if getcap "$program" 2>/dev/null | grep -q cap_net_bind_service; then
  exit 0
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
  else
    sudo=(none)
  fi
fi
if [ "${sudo[0]:-}" != none ] && command -v setcap >/dev/null 2>&1 &&
   "${sudo[@]}" setcap cap_net_bind_service=+ep "$program" 2>/dev/null; then
  exit 0
fi
echo "Vidrelay could not be given the capability to listen on ports below 1024 (the shipped vidrelay.cfg uses 554, 322, 80, 443):" \
  "an ordinary user runs 'sudo setcap cap_net_bind_service=+ep $program' once after each build, or sets ports of 1024 and above in vidrelay.cfg"
