#!/usr/bin/env bash
# The tray menu while another program reads the phone's camera: a private PipeWire daemon and
# WirePlumber in the scene's home, one streaming simulated phone, gst-launch-1.0 reading its
# node; the virtual-camera line names the reader, and stops naming it when it ends.
set -euo pipefail
source "$(dirname "$0")/common.bash"
PW_PIDS=()
stop_scene() {
  stop_all
  for pid in "${PW_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PW_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_scene EXIT

fresh_home
# WirePlumber 0.4 without a session bus: no portal, ALSA, BlueZ or camera-hardware parts.
mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/80-quorvi.lua" <<'LUA'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/80-quorvi.lua"
export PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR" PIPEWIRE_REMOTE=pipewire-0 DISABLE_RTKIT=1
pipewire >"$QV_HOME/pipewire.log" 2>&1 &
PW_PIDS+=($!)
for _ in $(seq 100); do pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=disabled: wireplumber >"$QV_HOME/wireplumber.log" 2>&1 &
PW_PIDS+=($!)

sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
app_start "$(install_app)"
wait_log "QuorviMac: stats [Desk iPhone] tunnel=true" 20
# The phone's node, as PipeWire lists it.
node=
for _ in $(seq 100); do
  node=$(pw-dump 2>/dev/null | python3 -c '
import json, sys
for o in json.load(sys.stdin):
    p = o.get("info", {}).get("props", {}) if o.get("type", "").endswith("Node") else {}
    if p.get("node.description") == "Quorvi \u2013 Desk iPhone": print(p["node.name"])')
  [ -n "$node" ] && break
  sleep 0.1
done
[ -n "$node" ] || { echo "no PipeWire node for Desk iPhone" >&2; exit 1; }
gst-launch-1.0 -q pipewiresrc target-object="$node" ! video/x-raw,format=NV12,width=1280,height=720 ! fakesink \
  >"$QV_HOME/gst.log" 2>&1 &
gst_pid=$!
PW_PIDS+=($gst_pid)
wait_log "QuorviMac: virtual camera in use by gst-launch-1.0" 20
sleep 0.5
click_tray_icon 1
sleep 0.4
shot_menu readers-01-menu-in-use-by-gst-launch
xdotool key Escape
sleep 0.3

kill -INT "$gst_pid"
wait "$gst_pid" 2>/dev/null || true
wait_log "QuorviMac: virtual camera no longer in use" 10
sleep 0.3
click_tray_icon 1
sleep 0.4
shot_menu readers-02-menu-reader-gone
xdotool key Escape
