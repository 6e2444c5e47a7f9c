# Helpers for the screenshot scenes (sourced; see scripts/screenshots). Every program a
# scene starts is stopped by stop_all, which the scenes run on exit.

QV_APP="$BUILD/Quorvi.app"
QV_PIDS=()

# tray_start light|dark: an XEmbed tray along the top right edge, its panel light grey or
# near black (replacing the one running).
tray_start() {
  tray_stop
  local tint=0xe8e8e8
  [ "${1:-light}" = dark ] && tint=0x202020
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --SetPartialStrut true \
    --transparent true --alpha 0 --tint "$tint" --distance 0 >"$WORK/trayer.log" 2>&1 &
  echo $! >"$WORK/tray.pid"
  for _ in $(seq 50); do
    xdotool search --class trayer >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "trayer did not start" >&2
  return 1
}

tray_stop() {
  if [ -f "$WORK/tray.pid" ]; then
    kill "$(cat "$WORK/tray.pid")" 2>/dev/null || true
    rm -f "$WORK/tray.pid"
    sleep 0.3
  fi
}

# A fresh per-run home for the programs: settings, runtime files, the Applications folder.
fresh_home() {
  local home
  home=$(mktemp -d "$WORK/home-XXXXXX")
  mkdir -p "$home/config" "$home/run" "$home/Applications"
  chmod 700 "$home/run"
  export XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" XDG_STATE_HOME="$home/state"
  export QUORVI_APPLICATIONS_DIR="$home/Applications"
  export QUORVI_CAMERA_SOCKET="$home/run/camera.sock"
  export USBMUXD_SOCKET_ADDRESS="UNIX:$home/run/sim.sock"
  QV_HOME=$home
}

# sim_start ARGS...: the phone simulator on this home's usbmuxd socket, its stdin kept open.
sim_start() {
  mkfifo "$QV_HOME/sim.in"
  "$BUILD/bin/quorvi-sim" --socket "$QV_HOME/run/sim.sock" "$@" <"$QV_HOME/sim.in" >"$QV_HOME/sim.log" 2>&1 &
  QV_PIDS+=($!)
  exec 7>"$QV_HOME/sim.in"
  for _ in $(seq 50); do [ -S "$QV_HOME/run/sim.sock" ] && return 0; sleep 0.1; done
  echo "quorvi-sim did not start" >&2
  return 1
}

# app_start BUNDLE [ENV=VALUE...]: Quorvi from that bundle; waits for its launch line.
app_start() {
  local bundle=$1
  shift
  env "$@" "$bundle/Contents/MacOS/QuorviMac" >"$QV_HOME/app.log" 2>&1 &
  QV_APP_PID=$!
  QV_PIDS+=($QV_APP_PID)
  for _ in $(seq 100); do grep -q "QuorviMac: launched from" "$QV_HOME/app.log" && return 0; sleep 0.1; done
  echo "Quorvi did not launch:" >&2
  cat "$QV_HOME/app.log" >&2
  return 1
}

# wait_log TEXT [SECONDS]: until the application logged a line containing TEXT.
wait_log() {
  for _ in $(seq $((${2:-10} * 10))); do grep -qF -- "$1" "$QV_HOME/app.log" && return 0; sleep 0.1; done
  echo "no log line with: $1" >&2
  return 1
}

stop_all() {
  # (the braces keep the redirection of stderr to this one command, not the shell)
  { exec 7>&-; } 2>/dev/null || true
  for pid in "${QV_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${QV_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  QV_PIDS=()
  # The camera extension outlives the application: stop its supervisor by the pid it wrote.
  local pidfile
  for pidfile in "${QV_HOME:-/nonexistent}"/run/quorvi/sysext/*.pid; do
    [ -f "$pidfile" ] || continue
    local supervisor
    read -r supervisor _ <"$pidfile" || true
    [ -n "$supervisor" ] && [ "$supervisor" != 0 ] && kill "$supervisor" 2>/dev/null || true
  done
}

# The tray's geometry "X Y W H" (trayer's panel: the largest of its windows).
tray_geometry() {
  local id
  for id in $(xdotool search --class trayer); do
    xdotool getwindowgeometry --shell "$id" |
      awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print w * h, x, y, w, h}'
  done | sort -n | tail -1 | cut -d' ' -f2-
}

# Clicks the tray icon (the rightmost icon in the tray) with the given button.
click_tray_icon() {
  local x y w h
  read -r x y w h < <(tray_geometry)
  xdotool mousemove $((x + w - h / 2)) $((y + h / 2)) click "${1:-1}"
  sleep 0.6
}

# shot NAME: the whole screen; shot_region NAME X Y W H [SCALE]: a part, optionally enlarged
# (nearest neighbour, so pixels stay pixels).
shot() { import -window root "$SHOTS/$1.png"; }
shot_region() {
  local name=$1 x=$2 y=$3 w=$4 h=$5 scale=${6:-100}
  import -window root -crop "${w}x${h}+${x}+${y}" +repage -filter point -resize "${scale}%" "$SHOTS/$name.png"
}

# The open menu and the tray above it, in one picture.
shot_menu() {
  local x y w h
  read -r x y w h < <(tray_geometry)
  shot_region "$1" $((1920 - 520)) 0 520 620
}

# wait_for_window NAME: until a visible window whose title starts with NAME exists.
window_id() { xdotool search --onlyvisible --name "^$1" 2>/dev/null | head -1; }
wait_for_window() {
  for _ in $(seq 100); do [ -n "$(window_id "$1")" ] && return 0; sleep 0.1; done
  echo "no window named $1" >&2
  return 1
}

# click_in_window NAME X Y: a click at X, Y inside the window's client area.
click_in_window() {
  local id
  id=$(window_id "$1")
  xdotool mousemove --window "$id" "$2" "$3" click 1
  sleep 0.6
}

# shot_window_top NAME WINDOW: the window's top left 640 x 420 (its menu bar and an open menu).
shot_window_top() {
  local id x y
  id=$(window_id "$2")
  eval "$(xdotool getwindowgeometry --shell "$id")"
  shot_region "$1" "$X" "$Y" 640 420
}

# ---- The preview window (shared by the preview scenes) ----

# The preview's X window (the one titled "Quorvi Preview …").
preview_window() {
  for _ in $(seq 50); do
    local id
    id=$(xdotool search --name "^Quorvi Preview" 2>/dev/null | tail -1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no preview window" >&2
  return 1
}

# "X Y W H" of the window's client area on the screen.
window_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /^ *Width:/{w=$2} /^ *Height:/{h=$2} END{print x, y, w, h}'
}

# picture_top X Y W H: the first row of the picture in the window's client area at X, Y of
# W x H (the menu bar and the black above the picture skipped): the first pixel down the
# middle column that is not black.
picture_top() {
  local x=$1 y=$2 w=$3 h=$4 row
  row=$(import -window root -crop "1x${h}+$((x + w / 2))+${y}" +repage -depth 8 txt:- |
    awk -F'[ ,:()]+' 'NR > 1 && ($3 + $4 + $5) > 60 { print $2; exit }')
  echo $((y + ${row:-0}))
}

# The window with its decoration.
shot_window() {
  local id=$1 name=$2 x y w h
  read -r x y w h < <(window_geometry "$id")
  shot_region "$name" $((x - 4)) $((y - 30)) $((w + 8)) $((h + 34))
}

# click_bar ID DX DY: a click at DX from the window's left and DY above its bottom edge.
click_bar() {
  local x y w h
  read -r x y w h < <(window_geometry "$1")
  xdotool mousemove $((x + $2)) $((y + h - $3)) click 1
  sleep 0.4
}

# sim_said TEXT: the simulated phone received a command containing TEXT.
sim_said() {
  for _ in $(seq 30); do grep -qF -- "$1" "$QV_HOME/sim.log" && return 0; sleep 0.1; done
  echo "the phone never received: $1" >&2
  return 1
}

# Opens the tray menu and chooses "Show Preview…" (the first enabled item below the phone
# lines, or the second while "Disconnect" shows).
show_preview() {
  click_tray_icon 1
  local downs=${1:-1}
  for _ in $(seq "$downs"); do xdotool key Down; sleep 0.1; done
  xdotool key Return
  sleep 1
}

# The build's bundle copied into this home's Applications folder, where it activates its
# camera extension; prints the copy's path.
install_app() {
  cp -a "$QV_APP" "$QUORVI_APPLICATIONS_DIR/Quorvi.app"
  echo "$QUORVI_APPLICATIONS_DIR/Quorvi.app"
}

# open_phone_preview [--installed] SIM_ARGS...: a fresh home, the simulated "Desk iPhone"
# started with SIM_ARGS, the application streaming from it (the build's bundle, or with
# --installed its copy in the Applications folder) and its preview window shown from the tray
# menu; the window's id in $win.
open_phone_preview() {
  local installed=0
  if [ "${1:-}" = --installed ]; then installed=1; shift; fi
  fresh_home
  sim_start --phone "Desk iPhone:00008101000A6F70" "$@"
  if [ "$installed" = 1 ]; then app_start "$(install_app)"; else app_start "$QV_APP"; fi
  wait_log "] iPhone stream connected" 20
  sleep 1
  show_preview 2
  win=$(preview_window)
}

# A window manager (openbox: titles, "Keep on Top") for the scene, ended with everything else
# when the scene exits.
with_window_manager() {
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  WM_PID=$!
  trap 'stop_all; kill "$WM_PID" 2>/dev/null || true' EXIT
  sleep 1
}

# sni_start COLOUR: a StatusNotifierItem host instead of the XEmbed tray: a private session
# bus, and gtk-sni-tray's standalone bar (with its own watcher) along the top edge in that
# background colour. Programs started afterwards see the bus. sni_stop ends both.
sni_start() {
  tray_stop
  sni_stop
  dbus-daemon --session --nofork --address="unix:path=$WORK/session-bus" >"$WORK/dbus.log" 2>&1 &
  echo $! >"$WORK/dbus.pid"
  for _ in $(seq 50); do [ -S "$WORK/session-bus" ] && break; sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/session-bus"
  gtk-sni-tray-standalone --top --end --watcher --size 32 --color "$1" >"$WORK/sni.log" 2>&1 &
  echo $! >"$WORK/sni.pid"
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.ListNames 2>/dev/null | grep -q StatusNotifierHost && return 0
    sleep 0.1
  done
  echo "the StatusNotifierItem host did not start" >&2
  return 1
}

# a11y_start: the accessibility bus (at-spi) on a private session bus, for the programs
# started afterwards (with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1); a11y_stop ends both.
a11y_start() {
  a11y_stop
  dbus-daemon --session --nofork --address="unix:path=$WORK/a11y-session-bus" >"$WORK/a11y-dbus.log" 2>&1 &
  echo $! >"$WORK/a11y-dbus.pid"
  for _ in $(seq 50); do [ -S "$WORK/a11y-session-bus" ] && break; sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/a11y-session-bus"
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/a11y.log" 2>&1 &
  echo $! >"$WORK/a11y.pid"
  sleep 1
}

a11y_stop() {
  local f
  for f in a11y a11y-dbus; do
    if [ -f "$WORK/$f.pid" ]; then
      kill "$(cat "$WORK/$f.pid")" 2>/dev/null || true
      rm -f "$WORK/$f.pid"
    fi
  done
  unset DBUS_SESSION_BUS_ADDRESS
}

sni_stop() {
  local f
  for f in sni dbus; do
    if [ -f "$WORK/$f.pid" ]; then
      kill "$(cat "$WORK/$f.pid")" 2>/dev/null || true
      rm -f "$WORK/$f.pid"
    fi
  done
  unset DBUS_SESSION_BUS_ADDRESS
}

# A scene's report: REPORT names the file (emptied here); say writes a line to it and to the
# terminal, fail writes "FAILED: …" and ends the scene.
report_to() {
  REPORT="$SHOTS/$1"
  : >"$REPORT"
}
say() { echo "$*" | tee -a "$REPORT" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}
