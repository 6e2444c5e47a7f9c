#!/usr/bin/env bash
# The preview as a control surface, against the simulated phone, driven with xdotool as a
# person would: a wheel notch over the picture's top-left corner zooms in around it, the zoom
# keys take it to 2×, clicks set the focus point through the crop, a double click locks focus
# and exposure 0.6 s later (and not when the stream drops first), a one-second drag pans the
# crop, the phone crops what it encodes and the virtual camera shows it (read with
# quorvi-camera-view). Shots: the mini map while zoomed, focus rings, the camera before and
# after. The numbers measured go to preview-crop.txt; any check that fails ends the scene with
# an error.
set -euo pipefail
source "$(dirname "$0")/common.bash"

with_window_manager

report_to preview-crop.txt

# The commands the phone received, one JSON object a line, with the time it logged each.
commands() { grep -F '"cmd":' "$QV_HOME/sim.log" || true; }
count_of() { commands | grep -cF "\"cmd\":\"$1\"" || true; }
# field NAME LINE: a number from a command's JSON.
field() { sed -n "s/.*\"$1\":\([-0-9.e+]*\).*/\1/p" <<<"$2"; }
near() { awk -v a="$1" -v b="$2" -v tol="${3:-0.001}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= tol) }'; }
# wait_count NAME N [SECONDS]: until the phone received at least N of that command.
wait_count() {
  for _ in $(seq $((${3:-3} * 20))); do [ "$(count_of "$1")" -ge "$2" ] && return 0; sleep 0.05; done
  return 1
}
# The virtual camera's current picture as a PNG.
camera_png() {
  "$BUILD/bin/quorvi-camera-view" --socket "$QUORVI_CAMERA_SOCKET" "Quorvi – Desk iPhone" --frames 3 \
    --png "$SHOTS/$1.png" >>"$SHOTS/camera-view.log" 2>&1
}

# Installed, so that the camera extension it activates shows what the crop does.
open_phone_preview --installed --size 1280x720 --fps 30 --lenses 1 --resolutions "" --frame-rates ""
sleep 2 # the first pictures, and the crop map's thumbnail
read -r wx wy ww wh < <(window_geometry "$win")
# The 16:9 picture fills the width of the window's picture area, centred vertically in it.
ph=$((ww * 9 / 16))
px=$wx
# Below the window's menu bar: found on the screen.
py=$(picture_top "$wx" "$wy" "$ww" "$wh")
say "window ${ww}x${wh} at $wx,$wy; picture ${ww}x${ph} at $px,$py"
for _ in $(seq 100); do camera_png preview-crop-01-camera-full && break; sleep 0.2; done
[ -s "$SHOTS/preview-crop-01-camera-full.png" ] || fail "the virtual camera gave no picture"

# --- One wheel notch in over the picture's top-left corner: zoom 1.1 around that corner.
xdotool mousemove "$px" "$py"
sleep 0.2
xdotool click 4
wait_count setDigitalCrop 1 || fail "no setDigitalCrop after the wheel"
first=$(commands | grep -F '"setDigitalCrop"' | head -1)
say "wheel in at the top-left corner: $first"
near "$(field zoom "$first")" 1.1 && near "$(field cx "$first")" 0.4545 && near "$(field cy "$first")" 0.4545 ||
  fail "the crop's centre is not near (0.4545, 0.4545)"
sleep 0.3
shot_window "$win" preview-crop-02-wheel-in-top-left

# --- "Reset Zoom", then the zoom keys to 2x about the centre.
click_bar "$win" 414 $((76 - 14 - 10))
wait_count resetDigitalCrop 1 || fail "Reset Zoom sent no resetDigitalCrop"
xdotool mousemove $((px + ww / 2)) $((py + ph / 2))
xdotool click 1 # the window is active (also a focus click at the centre at zoom 1)
sleep 0.3
before=$(count_of setDigitalCrop)
xdotool key --delay 60 equal equal equal equal equal equal equal equal equal equal
sleep 0.3
shot_window "$win" preview-crop-03-zoom2-minimap
last=$(commands | grep -F '"setDigitalCrop"' | tail -1)
say "ten '=' keys: $(( $(count_of setDigitalCrop) - before )) setDigitalCrop, the last $last"
near "$(field zoom "$last")" 2 || fail "the keys did not reach zoom 2"

# --- Clicks at zoom 2: the centre and the top-left corner of the picture.
sleep 1.5
focus_before=$(count_of setFocusPoint)
xdotool mousemove $((px + ww / 2)) $((py + ph / 2)) click 1
wait_count setFocusPoint $((focus_before + 1)) || fail "no setFocusPoint for the centre click"
centre=$(commands | grep -F '"setFocusPoint"' | tail -1)
shot_window "$win" preview-crop-04-focus-ring-centre
say "click at the centre at zoom 2: $centre"
near "$(field x "$centre")" 0.5 && near "$(field y "$centre")" 0.5 || fail "centre click is not (0.5, 0.5)"
sleep 0.6
xdotool mousemove "$px" "$py" click 1
wait_count setFocusPoint $((focus_before + 2)) || fail "no setFocusPoint for the corner click"
corner=$(commands | grep -F '"setFocusPoint"' | tail -1)
say "click at the top-left corner at zoom 2: $corner"
near "$(field x "$corner")" 0.25 && near "$(field y "$corner")" 0.25 || fail "corner click is not (0.25, 0.25)"

# --- A double click: the focus point at once, the lock 0.6 s later (times polled every 10 ms).
sleep 0.6
locks=$(count_of setAEAFLock)
focus=$(count_of setFocusPoint)
t0=$(date +%s.%N)
xdotool mousemove $((px + ww / 4)) $((py + ph / 4)) click --repeat 2 --delay 80 1
for _ in $(seq 300); do [ "$(count_of setFocusPoint)" -gt "$focus" ] && break; sleep 0.01; done
t1=$(date +%s.%N)
for _ in $(seq 300); do [ "$(count_of setAEAFLock)" -gt "$locks" ] && break; sleep 0.01; done
t2=$(date +%s.%N)
[ "$(count_of setAEAFLock)" -gt "$locks" ] || fail "no setAEAFLock after the double click"
say "double click (second click 80 ms after the first): setFocusPoint seen after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s, setAEAFLock after $(awk -v a="$t0" -v b="$t2" 'BEGIN { printf "%.2f", b - a }') s: $(commands | grep -F '"setAEAFLock"' | tail -1)"
sleep 0.5
shot_window "$win" preview-crop-05-locked

# --- The zoomed picture with its crop map (a wheel notch shows it) and the ring of a double click.
xdotool mousemove $((px + ww * 2 / 3)) $((py + ph / 3)) click 4
sleep 0.2
xdotool click --repeat 2 --delay 80 1
shot_window "$win" preview-crop-06-minimap-and-focus-ring

# --- A double click, and the stream drops within the 0.6 s: no lock.
xdotool mousemove $((px + ww / 2)) $((py + ph / 2)) click --repeat 2 --delay 80 1
echo 'app drop' >&7
locks=$(count_of setAEAFLock)
sleep 2.5
[ "$(count_of setAEAFLock)" -eq "$locks" ] || fail "a lock was sent after the stream dropped"
say "double click then the stream dropped: no setAEAFLock in 2.5 s"
wait_log "] iPhone stream connected" 10
sleep 2

# --- Back to 2x at the centre, then a fast one-second drag 240 points to the right.
click_bar "$win" 414 $((76 - 14 - 10))
sleep 0.5
xdotool mousemove $((px + ww / 2)) $((py + ph / 2)) click 1
xdotool key --delay 60 equal equal equal equal equal equal equal equal equal equal
sleep 2
camera_png preview-crop-07-camera-zoom2
before=$(count_of setDigitalCrop)
chain=(mousemove $((px + ww / 2 - 120)) $((py + ph / 2)) mousedown 1)
for _ in $(seq 120); do chain+=(mousemove_relative -- 2 0 sleep 0.0083); done
chain+=(mouseup 1)
t0=$(date +%s.%N)
xdotool "${chain[@]}"
t1=$(date +%s.%N)
sleep 0.2
shot_window "$win" preview-crop-08-dragged-minimap
sleep 0.5
drag=$(( $(count_of setDigitalCrop) - before ))
last=$(commands | grep -F '"setDigitalCrop"' | tail -1)
say "drag of 240 points in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s: $drag setDigitalCrop, the last $last"
[ "$drag" -le 31 ] || fail "more than 31 setDigitalCrop for a one-second drag"
# 240 of the picture's width at zoom 2 moves the centre left by 240 / width / 2.
expected=$(awk -v w="$ww" 'BEGIN { printf "%.6f", 0.5 - 240 / w / 2 }')
near "$(field cx "$last")" "$expected" 0.002 || fail "the last crop's cx is not $expected"
sleep 1.5
camera_png preview-crop-09-camera-panned
shot_window "$win" preview-crop-10-map-faded

# The camera's pictures differ as the crop did (mean absolute difference, 0 to 1).
diff_of() { { compare -metric MAE "$SHOTS/$1.png" "$SHOTS/$2.png" null: 2>&1 || true; } | sed -n 's/.*(\(.*\)).*/\1/p'; }
full_vs_zoom=$(diff_of preview-crop-01-camera-full preview-crop-07-camera-zoom2)
zoom_vs_pan=$(diff_of preview-crop-07-camera-zoom2 preview-crop-09-camera-panned)
say "virtual camera: full vs zoom 2 differ by $full_vs_zoom, zoom 2 vs panned by $zoom_vs_pan"
awk -v a="$full_vs_zoom" -v b="$zoom_vs_pan" 'BEGIN { exit !(a > 0.02 && b > 0.02) }' ||
  fail "the virtual camera's picture did not follow the crop"
commands >"$SHOTS/preview-crop-commands.log"
