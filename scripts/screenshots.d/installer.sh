#!/usr/bin/env bash
# The installer's alerts as a user sees them: "Quorvi Install Failed" (no Quorvi.app beside
# the installer; another build's payload; a lower version; the password request dismissed),
# "Quorvi Installed" (a real install into a temporary Applications folder) and "Quorvi
# Removed" (--uninstall). Run by scripts/screenshots with $DISPLAY set; $1 is the folder for
# the pictures. Needs the archive: scripts/build quorvi_archive.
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

# Ends what the installs started: the application, then its extension's supervisor and the
# extension (every process whose program lies in the work folder).
stop_installed() {
  local p exe
  for _ in 1 2 3; do
    for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case $exe in "$work"/*) kill "${p#/proc/}" 2>/dev/null || true ;; esac
    done
    sleep 0.5
  done
}
cleanup() { stop_installed; rm -rf "$work"; }
trap cleanup EXIT

# Shows the installer's alert, photographs it, presses OK; $1 image folder, $2 picture name,
# then the installer's options. A command in $INSTALLER_PREFIX (an array) runs it.
INSTALLER_PREFIX=()
shoot() {
  local image=$1 name=$2 pid window
  shift 2
  "${INSTALLER_PREFIX[@]}" "$image/Install Quorvi.app/Contents/MacOS/QuorviInstaller" "$@" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Install Quorvi$" | head -n1)
  sleep 1 # let it paint
  import -window root "$out/$name"
  # OK, as a person presses it: the installer ends with its status.
  xdotool windowfocus --sync "$window" key Return 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "installer.sh: the alert did not close on Return" >&2
    kill "$pid" 2>/dev/null || true
  fi
  local status=0
  wait "$pid" || status=$?
  echo "$out/$name (installer exit status $status)"
}

mkdir -p "$work/broken" "$work/image"
tar -xzf "$archive" -C "$work/broken" "Install Quorvi.app"
shoot "$work/broken" installer-failure.png

tar -xzf "$archive" -C "$work/image"
shoot "$work/image" installer-success.png
stop_installed

# Another build's archive: its own anchor and team, over the installed genuine copy.
codesign=$BUILD_DIR/bin/quorvi-codesign
mkdir -p "$work/foreign"
tar -xzf "$archive" -C "$work/foreign"
"$codesign" --make-dev-identity "$work/foreign-signer" --team FOREIGN123 >/dev/null
sed -i "s|<key>QVTeamIdentifier</key>\s*<string>[^<]*|<key>QVTeamIdentifier</key><string>FOREIGN123|" \
  "$work/foreign/Quorvi.app/Contents/Info.plist"
"$codesign" -s "$work/foreign-signer/identity.plist" -f --deep "$work/foreign/Quorvi.app" >/dev/null
shoot "$work/foreign" installer-untrusted.png

# A lower version, signed by the same signer, over the installed 0.1.0.
identity=$BUILD_DIR/signing/identity.plist
mkdir -p "$work/older"
tar -xzf "$archive" -C "$work/older"
sed -i "/<key>CFBundleShortVersionString<\/key>/{n;s|<string>[^<]*</string>|<string>0.0.9</string>|}" \
  "$work/older/Quorvi.app/Contents/Info.plist"
"$codesign" -s "$identity" -f --deep "$work/older/Quorvi.app" >/dev/null
shoot "$work/older" installer-downgrade.png

# A folder the user cannot write, and the password request dismissed (a pkexec stand-in).
# As root, the installer runs without the capabilities that let root write anywhere.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 126\n' >"$work/bin/pkexec" && chmod 755 "$work/bin/pkexec"
chmod 555 "$QUORVI_APPLICATIONS_DIR"
if [ "$(id -u)" = 0 ]; then INSTALLER_PREFIX=(setpriv --bounding-set=-dac_override,-dac_read_search,-fowner --); fi
QUORVI_PKEXEC=$work/bin/pkexec shoot "$work/image" installer-dismissed.png
INSTALLER_PREFIX=()
chmod 755 "$QUORVI_APPLICATIONS_DIR"

shoot "$work/image" installer-removed.png --uninstall
