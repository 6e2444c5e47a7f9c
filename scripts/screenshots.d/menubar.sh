#!/usr/bin/env bash
# The tray icon and its menu, driven as a person would: no phone, one streaming simulated
# phone, two phones, the extension's states with Alt held and released, a dark panel, and a
# desktop without a tray.
set -euo pipefail
source "$(dirname "$0")/common.bash"
trap stop_all EXIT

# The tray, enlarged eight times (the icon's pixels), and the open menu.
tray_closeup() {
  local x y w h
  read -r x y w h < <(tray_geometry)
  shot_region "$1" "$x" "$y" "$w" "$h" 800
}

open_menu() {
  click_tray_icon 1
  sleep 0.4
}

close_menu() {
  xdotool key Escape
  sleep 0.3
}

# --- No phone, extension installed; Alt held shows Reinstall.
fresh_home
tray_start light
sim_start
app_start "$(install_app)"
wait_log "QuorviMac: extension installed — starting CMIO sink discovery" 20
sleep 1
tray_closeup menubar-01-tray-light-no-phone
open_menu
shot_menu menubar-02-menu-no-phone
xdotool keydown alt
sleep 0.5
shot_menu menubar-03-menu-alt-held
xdotool keyup alt
sleep 0.5
shot_menu menubar-04-menu-alt-released
close_menu
stop_all

# --- One phone streaming.
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
app_start "$(install_app)"
wait_log "QuorviMac: stats [Desk iPhone] tunnel=true" 20
sleep 2
tray_closeup menubar-05-tray-light-streaming
open_menu
shot_menu menubar-06-menu-one-phone
# Keyboard, as a person might: Down to "Disconnect", Down to "Show Preview…", Return.
xdotool key Down Down Return
wait_for_window "Quorvi Preview — Desk iPhone"
sleep 1.5
shot menubar-06b-preview-shown-regular-app
# The main menu of a regular application, in the window's menu bar.
click_in_window "Quorvi Preview — Desk iPhone" 25 12
shot_window_top menubar-06c-main-menu-quorvi "Quorvi Preview — Desk iPhone"
xdotool key Escape
stop_all

# --- Two phones, both streaming; the second one's application closed.
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --phone "Studio iPhone:00008101000B7A21" --size 1280x720 --fps 30
app_start "$(install_app)"
wait_log "QuorviMac: stats [Studio iPhone] tunnel=true" 20
sleep 2
open_menu
shot_menu menubar-07-menu-two-phones
close_menu
stop_all

# --- Started from outside the Applications folder: the extension asks to be moved.
fresh_home
sim_start
app_start "$QV_APP"
wait_log "QuorviMac: launched from" 10
sleep 1
open_menu
shot_menu menubar-08-menu-needs-applications
close_menu
stop_all

# --- A dark panel with a dark desktop theme: the glyph follows the theme's text colour.
tray_start dark
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
app_start "$(install_app)" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
wait_log "QuorviMac: stats [Desk iPhone] tunnel=true" 20
sleep 2
tray_closeup menubar-09-tray-dark-streaming
open_menu
shot_menu menubar-10-menu-dark
close_menu
stop_all
fresh_home
sim_start
app_start "$(install_app)" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
sleep 2
tray_closeup menubar-11-tray-dark-no-phone
stop_all

# --- No tray on the desktop: the preview window carries the menu.
tray_stop
fresh_home
sim_start --phone "Desk iPhone:00008101000A6F70" --size 1280x720 --fps 30
app_start "$(install_app)"
wait_log "QuorviMac: no system tray on this desktop" 10
wait_for_window "Quorvi Preview"
sleep 2
shot menubar-12-no-tray
# The status menu, third in the window's menu bar.
click_in_window "Quorvi Preview" 150 12
shot_window_top menubar-13-no-tray-status-menu "Quorvi Preview"
xdotool key Escape
stop_all
tray_start light
