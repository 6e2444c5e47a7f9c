#!/usr/bin/env bash
# The tray, menu and preview on a desktop as people have it, under a window manager
# (openbox): without a tray (the menu bar's "Quorvi", "Window" and "Status" menus opened with
# the mouse, Quit from them ending the program, the phone's live preview the window shown), a
# screen scaled twice (QT_SCALE_FACTOR=2: the whole window on it, a restored frame too), the
# glyph against light and dark panels with light and dark application themes, Tab through
# every control, Keep on Top on and off with the keys still working, Disconnect and Connect,
# the About box, a maximised window, mirroring, and the supervisor's name in ps after Quit.
# What is checked goes to desktop.txt; a check that fails ends the scene with an error.
set -euo pipefail
source "$(dirname "$0")/common.bash"

with_window_manager

report_to desktop.txt
# The application under GTK's light or dark Adwaita theme.
app_start_themed() {
  if [ "$1" = dark ]; then
    app_start "$QV_APP" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
  else
    app_start "$QV_APP" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita
  fi
}
# The app's process ended (within 5 s)?
app_ended() {
  for _ in $(seq 50); do kill -0 "$QV_APP_PID" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# "X Y W H" of the window with its decoration: its client area grown by the window manager's
# frame (_NET_FRAME_EXTENTS: left, right, top, bottom).
frame_geometry() {
  local x y w h l r t b
  read -r x y w h < <(window_geometry "$1")
  read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  echo $((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))
}
on_screen() {
  local x=$1 y=$2 w=$3 h=$4 sw=$5 sh=$6
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ]
}

# --- No tray: the attached phone's live preview is the window shown; its menu bar's menus
# open with the mouse; Quit from "Status" ends the program.
tray_stop
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30 --lenses 1 --resolutions "" --frame-rates ""
app_start "$QV_APP"
wait_log "QuorviMac: no system tray on this desktop" 10
wait_log "] iPhone stream connected" 20
wait_for_window "Quorvi Preview — Desk iPhone"
sleep 2
win=$(window_id "Quorvi Preview — Desk iPhone")
shot desktop-01-no-tray-phone-preview
[ -z "$(xdotool search --onlyvisible --name '^Quorvi Preview$' 2>/dev/null)" ] || fail "the unbound preview is shown beside the phone's"
say "no tray: the window shown is \"$(xdotool getwindowname "$win")\""
for menu in "Quorvi:25" "Window:80" "Status:140"; do
  name=${menu%%:*}
  x=${menu##*:}
  click_in_window "Quorvi Preview — Desk iPhone" "$x" 10
  shot_window_top "desktop-02-no-tray-menu-${name,,}" "Quorvi Preview — Desk iPhone"
  xdotool key Escape
  sleep 0.3
done
# The focus point must not have been sent by those clicks (they were on the menu bar).
if grep -qF '"cmd":"setFocusPoint"' "$QV_HOME/sim.log"; then fail "a click on the menu bar reached the picture"; fi
say "clicks on Quorvi, Window and Status sent no setFocusPoint"
# Quit, the last item of the Status menu.
click_in_window "Quorvi Preview — Desk iPhone" 140 10
xdotool key Up Return
app_ended || fail "Quit from the Status menu did not end the program"
say "Quit from the Status menu ended the program"
sleep 0.5
ps -eo pid,comm,args | grep -E "quorvi-extension|qv-sysext" | grep -v grep >"$SHOTS/desktop-ps-after-quit.txt" || true
stop_all

# --- The same without a tray and with the camera extension installed: Ctrl+Q, and the
# supervisor's name in ps afterwards.
fresh_home
sim_start
app_start "$(install_app)"
wait_log "QuorviMac: extension installed — starting CMIO sink discovery" 20
sleep 1
win=$(window_id "Quorvi Preview")
# This time the key: Ctrl+Q in the window ("Quit Quorvi").
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key ctrl+q
app_ended || fail "Ctrl+Q in the window without a tray did not end the program"
say "without a tray, Ctrl+Q in the preview window ended the program"
ps -eo pid,comm,args | grep -E "quorvi-extension-supervisor" | grep -v grep >"$SHOTS/desktop-ps-after-quit.txt" ||
  fail "no process named quorvi-extension-supervisor after Quit"
say "after Quit, ps shows: $(cat "$SHOTS/desktop-ps-after-quit.txt" | tr -s ' ')"
stop_all

# --- The four glyphs: light and dark panels, light and dark application themes.
for panel in light dark; do
  for theme in light dark; do
    tray_start "$panel"
    fresh_home
    sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
    app_start_themed "$theme"
    wait_log "] iPhone stream connected" 20
    sleep 2.5
    read -r x y w h < <(tray_geometry)
    shot_region "desktop-03-glyph-$panel-panel-$theme-theme" "$x" "$y" "$w" "$h" 800
    # Contrast: the panel's grey (a corner of the icon's square) against the glyph's grey
    # farthest from it.
    import -window root -crop "$((w * 55 / 100))x${h}+${x}+${y}" +repage "$WORK/glyph.png" # left of the dot
    read -r panel_l darkest lightest < <(convert "$WORK/glyph.png" -colorspace Gray \
      -format "%[fx:int(255*p{1,1})] %[fx:int(255*minima)] %[fx:int(255*maxima)]\n" info:)
    contrast=$((panel_l - darkest > lightest - panel_l ? panel_l - darkest : lightest - panel_l))
    say "glyph on $panel panel, $theme theme: panel grey $panel_l, glyph greys $darkest..$lightest, contrast $contrast"
    [ "$contrast" -ge 128 ] || fail "the glyph hardly shows on the $panel panel with the $theme theme"
    stop_all
  done
done

# --- A StatusNotifierItem host (gtk-sni-tray): it draws the icon itself, so the glyph's
# panel is not known and the glyph carries an edge of the opposite colour. Its menu opens
# with a click; Ctrl+Q in the open menu quits.
for run in "#202020:light" "#e8e8e8:dark"; do
  colour=${run%%:*}
  theme=${run##*:}
  sni_start "$colour"
  fresh_home
  sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
  app_start_themed "$theme"
  wait_log "] iPhone stream connected" 20
  sleep 2.5
  grep -qF "no system tray on this desktop" "$QV_HOME/app.log" && fail "the StatusNotifierItem host was not taken for a tray"
  shot_region "desktop-03s-sni-glyph-${colour#\#}-panel-$theme-theme" 1820 0 100 32 800
  xdotool mousemove 1902 16 click 1
  sleep 1
  shot_region "desktop-03t-sni-menu-${colour#\#}-panel" 1320 0 600 320
  xdotool key ctrl+q
  app_ended || fail "Ctrl+Q in the open menu did not quit"
  say "StatusNotifierItem host ($colour panel, $theme theme): the menu opened with a click, Ctrl+Q in it quit"
  stop_all
  sni_stop
done
tray_start light

# --- Twice the scale on 1920 x 1080 (the default frame), and a stored frame whose title bar
# would lie above the screen's top edge (at scale 1, where it still touches the screen).
for run in "2:" "1:{{400, 900}, {960, 640}}"; do
  scale=${run%%:*}
  stored=${run#*:}
  fresh_home
  if [ -n "$stored" ]; then
    cat >"$XDG_CONFIG_HOME/com.lantrel.QuorviMac.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PreviewWindowFrame</key>
	<string>$stored</string>
</dict>
</plist>
EOF
  fi
  sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates 24,30
  app_start "$QV_APP" QT_SCALE_FACTOR="$scale"
  wait_log "] iPhone stream connected" 20
  sleep 1
  show_preview 2
  win=$(preview_window)
  sleep 1.5
  name=desktop-04-scale-2-default
  [ -n "$stored" ] && name=desktop-05-restored-above-the-screen
  shot "$name"
  read -r fx fy fw fh < <(frame_geometry "$win")
  say "scale $scale, stored frame '${stored:-none}': window with its title bar at $fx,$fy size ${fw}x${fh}"
  on_screen "$fx" "$fy" "$fw" "$fh" 1920 1080 || fail "the window is not wholly on the 1920x1080 screen"
  stop_all
done

# --- Tab through every control; then Keep on Top on and off, and the keys still work.
open_phone_preview --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates 24,30
sleep 1.5
xdotool windowactivate --sync "$win" 2>/dev/null || true
read -r wx wy ww wh < <(window_geometry "$win")
# The first Tab enters the bar at the slider; each further one moves on.
for i in $(seq 1 14); do
  xdotool key Tab
  sleep 0.25
  shot_region "$(printf 'desktop-tab-%02d' "$i")" "$wx" $((wy + wh - 104)) "$ww" 104
done
convert "$SHOTS"/desktop-tab-*.png -append "$SHOTS/desktop-06-tab-order.png"
rm -f "$SHOTS"/desktop-tab-*.png
stop_all

# --- What a screen reader is told (AT-SPI): every control named, the controls Tab reaches
# focusable.
a11y_start
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates 24,30
app_start "$QV_APP" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
wait_log "] iPhone stream connected" 20
sleep 1
show_preview 2
sleep 1.5
"$(dirname "$0")/accessible-tree.py" Quorvi >"$SHOTS/desktop-accessible-tree.txt" || fail "no accessible objects of Quorvi on the bus"
for expected in "slider: 'Zoom' [focusable]" "push button: 'Reset Zoom' [focusable]" \
  "check box: 'Mirror Preview' [focusable]" "check box: 'Keep on Top' [focusable]" \
  "check box: 'AE/AF Lock' [focusable]" "filler: 'Lens'" "check box: 'Lens: Ultra Wide' [focusable]" \
  "push button: 'Flip Camera' [focusable]" "filler: 'Resolution'" "check box: 'Resolution: 640x360' [focusable]" \
  "filler: 'Frame rate'" "check box: 'Frame rate: 24 fps' [focusable]"; do
  grep -qF -- "$expected" "$SHOTS/desktop-accessible-tree.txt" || fail "the screen reader is not told: $expected"
done
say "AT-SPI: the slider, the buttons, the boxes, the three pickers and their segments are named and focusable"
stop_all
a11y_stop

# --- Keep on Top on and off from its checkbox, then "+" zooms and Ctrl+W closes.
open_phone_preview --size 1280x720 --fps 30 --lenses 3 --resolutions 640x360,1280x720 --frame-rates 24,30
sleep 1.5
read -r wx wy ww wh < <(window_geometry "$win")
zooms_before=$(grep -cE '"cmd":"(setZoom|setDigitalCrop)"' "$QV_HOME/sim.log" || true)
click_bar "$win" $((ww - 60)) $((104 - 14 - 10))
sleep 0.8
shot desktop-07a-keep-on-top-on
click_bar "$win" $((ww - 60)) $((104 - 14 - 10))
sleep 0.8
win=$(preview_window)
say "after Keep on Top on and off the active window is \"$(xdotool getactivewindow getwindowname 2>/dev/null)\""
xdotool key plus
sleep 0.5
xdotool key plus
sleep 0.8
shot_window "$win" desktop-07b-after-keep-on-top-off-plus
zooms_after=$(grep -cE '"cmd":"(setZoom|setDigitalCrop)"' "$QV_HOME/sim.log" || true)
[ "$zooms_after" -gt "$zooms_before" ] || fail "+ did not zoom after Keep on Top on and off"
say "after Keep on Top on and off: + sent $((zooms_after - zooms_before)) zoom command(s)"
xdotool key ctrl+w
sleep 1
[ -z "$(xdotool search --onlyvisible --name '^Quorvi Preview' 2>/dev/null)" ] || fail "Ctrl+W did not close the window"
say "Ctrl+W closed the preview"
stop_all

# --- Disconnect leaves the phone down; "Connect" brings it back.
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
app_start "$QV_APP"
wait_log "] iPhone stream connected" 20
sleep 1
click_tray_icon 1
xdotool key Down Return # "Disconnect"
wait_log "] iPhone stream disconnected" 5
sleep 1.5
click_tray_icon 1
sleep 0.4
shot_menu desktop-08-menu-after-disconnect
xdotool key Down Return # "Connect"
for _ in $(seq 100); do [ "$(grep -cF '] iPhone stream connected' "$QV_HOME/app.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -cF '] iPhone stream connected' "$QV_HOME/app.log")" -ge 2 ] || fail "Connect did not bring the phone back"
sleep 1.5
click_tray_icon 1
sleep 0.4
shot_menu desktop-09-menu-after-connect
xdotool key Escape
say "Disconnect then Connect: the phone streams again"
stop_all

# --- The About box, mirroring, the status line's figures, a maximised window.
open_phone_preview --size 1280x720 --fps 30 --lenses 1 --resolutions "" --frame-rates ""
sleep 2.5
shot_window "$win" desktop-10-status-line-figures
click_in_window "Quorvi Preview — Desk iPhone" 25 10
click_in_window "Quorvi Preview — Desk iPhone" 60 32 # "About Quorvi"
wait_for_window "About Quorvi"
sleep 0.5
shot desktop-11-about
xdotool key Return
for _ in $(seq 30); do [ -z "$(window_id "About Quorvi")" ] && break; sleep 0.1; done
read -r wx wy ww wh < <(window_geometry "$win")
click_bar "$win" $((ww - 190)) $((76 - 14 - 10)) # "Mirror Preview"
sleep 1
shot_window "$win" desktop-12-mirrored
click_bar "$win" $((ww - 190)) $((76 - 14 - 10))
xdotool windowsize "$win" 1900 1000
sleep 2
shot desktop-13-large-window
stop_all
