#!/usr/bin/env bash
# The preview window, driven as a person would through the tray menu and the window's own
# controls, under a window manager (openbox, for titles and "Keep on Top"): waiting for the
# first picture, streaming with one lens (two shots: the frame counter advances), three lenses
# with a format row, the controls' clicks reaching the simulated phone, reconnecting and giving
# up, keep on top.
set -euo pipefail
source "$(dirname "$0")/common.bash"

with_window_manager

# Offsets of the controls from the window's left and bottom edges (client area), as the
# window lays them out with its own fonts: row 2 and row 3 of the control bar.
ROW1=$((76 - 14 - 10))       # vertical centre of row 1, above the bottom (bar of 76)
ROW1_FMT=$((104 - 14 - 10))  # the same with the format row (bar of 104)
ROW2_FMT=$((104 - 48 - 10))
ROW3_FMT=$((104 - 80 - 10))
# Horizontal centres from the window's left edge (three lenses "Wide", "Ultra Wide",
# "Telephoto"; sizes "640x360", "1280x720"; rates "24", "30").
X_LOCK=20
X_TELEPHOTO=275
X_FLIP_AFTER_LENSES=369
X_FIRST_SIZE=95
X_FIRST_RATE=245

# --- No phone: the unbound preview says so.
fresh_home
tray_start light
sim_start
app_start "$QV_APP"
sleep 1
show_preview 1
win=$(preview_window)
sleep 0.5
shot_window "$win" preview-01-no-phone
stop_all

# --- A phone whose application sends no picture yet: "Waiting…".
open_phone_preview --app-idle --lenses 1 --resolutions "" --frame-rates ""
sleep 1
shot_window "$win" preview-02-waiting
xdotool getwindowname "$win" >"$SHOTS/preview-02-waiting.title"
stop_all

# --- Streaming with one lens and no format choices: two shots a second apart.
open_phone_preview --size 1280x720 --fps 30 --lenses 1 --resolutions "" --frame-rates ""
sleep 1.5
shot_window "$win" preview-03-streaming-one-lens-a
sleep 1
shot_window "$win" preview-04-streaming-one-lens-b
stop_all

# --- Three lenses, the format row with sizes only.
open_phone_preview --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates ""
sleep 1.5
shot_window "$win" preview-05-three-lenses-sizes-only
stop_all

# --- Three lenses, sizes and rates: every control clicked, each command seen by the phone.
open_phone_preview --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates 24,30
sleep 1.5
shot_window "$win" preview-06-three-lenses-format-row
click_bar "$win" "$X_TELEPHOTO" "$ROW2_FMT"
sim_said '"cmd":"selectLens","lensID":"tele"'
click_bar "$win" "$X_FIRST_SIZE" "$ROW3_FMT"
sim_said '"cmd":"setResolution","resolution":"640x360"'
click_bar "$win" "$X_FIRST_RATE" "$ROW3_FMT"
sim_said '"cmd":"setFrameRate","frameRate":"24"'
click_bar "$win" "$X_LOCK" "$ROW2_FMT"
sim_said '"cmd":"setAEAFLock","locked":true'
sleep 1.5
shot_window "$win" preview-07-after-clicks
click_bar "$win" "$X_FLIP_AFTER_LENSES" "$ROW2_FMT"
sim_said '"cmd":"flipCamera"'
sleep 1.5
shot_window "$win" preview-08-flipped-front
grep -F '"cmd":' "$QV_HOME/sim.log" >"$SHOTS/preview-commands.log" || true

# --- The phone application stops: reconnecting, back within 3 s, then gone for good.
# Closed for 1.5 s: the tunnel client's retries (0.25, 0.5, 1 s apart) find it open again
# at about 1.75 s, within the 3 s the preview waits.
echo 'app restart 1500' >&7
sleep 0.5
shot_window "$win" preview-09-reconnecting
sleep 3.5
shot_window "$win" preview-10-reconnected
echo 'app close' >&7
echo 'app drop' >&7
sleep 4
shot_window "$win" preview-11-not-connected
stop_all

# --- Keep on Top: ticked in the window, the preview stays above a window opened later.
open_phone_preview --size 1280x720 --fps 30 --lenses 1 --resolutions "" --frame-rates ""
sleep 1
read -r wx wy ww wh < <(window_geometry "$win")
click_bar "$win" $((ww - 97)) "$ROW1"
xmessage -geometry 700x300+$((wx + 500))+$((wy + 200)) -name other "Another window, opened after the preview" &
QV_PIDS+=($!)
sleep 1.5
shot preview-12-keep-on-top
stop_all
