#!/usr/bin/env bash
# The installer's two alerts as a user sees them: "Quorvi Install Failed" (no Quorvi.app
# beside the installer) and "Quorvi Installed" (a real install into a temporary Applications
# folder). Run by scripts/screenshots with $DISPLAY set; $1 is the folder for the pictures.
# Needs the archive: scripts/build quorvi_archive.
set -euo pipefail
out=${1:?usage: installer.sh OUTPUT-FOLDER}
mkdir -p "$out"
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
archive=$(ls "$BUILD_DIR"/Quorvi-*.tar.gz 2>/dev/null | head -n1 || true)
if [ -z "$archive" ]; then
  echo "installer.sh: no archive in $BUILD_DIR (scripts/build quorvi_archive)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quorvi-installer-shots-XXXXXX)
mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
       XDG_STATE_HOME="$work/state" QUORVI_APPLICATIONS_DIR="$work/Applications" \
       USBMUXD_SOCKET_ADDRESS="UNIX:$work/no-usbmuxd.sock"
mkdir -p "$QUORVI_APPLICATIONS_DIR"

stop_installed() {
  for f in "$work"/runtime/quorvi/instances/com.lantrel.QuorviMac.[0-9]*; do
    [ -e "$f" ] && kill "${f##*.}" 2>/dev/null || true
  done
  if [ -f "$work/runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid" ]; then
    kill "$(cat "$work/runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid")" 2>/dev/null || true
  fi
}
cleanup() { stop_installed; sleep 0.5; rm -rf "$work"; }
trap cleanup EXIT

# Shows the installer's alert, photographs it, presses OK; $1 image folder, $2 picture name.
shoot() {
  local image=$1 name=$2 pid window
  "$image/Install Quorvi.app/Contents/MacOS/QuorviInstaller" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Install Quorvi$" | head -n1)
  sleep 1 # let it paint
  import -window root "$out/$name"
  xdotool key --window "$window" Return || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  echo "$out/$name"
}

mkdir -p "$work/broken" "$work/image"
tar -xzf "$archive" -C "$work/broken" "Install Quorvi.app"
shoot "$work/broken" installer-failure.png

tar -xzf "$archive" -C "$work/image"
shoot "$work/image" installer-success.png
