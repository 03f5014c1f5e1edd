#!/usr/bin/env bash
# The desktop half's pictures, on the X display xvfb-run gives: the suite's
# PIN dialog for the soft token (vrn -enterpin 100) and the tray icon of the
# taskbar process under trayer, each saved as a PNG whose path is printed.
# DEMO_INSTALL is the install folder, DEMO_PICTURES the pictures' folder.
set -euo pipefail
install=$DEMO_INSTALL
pictures=$DEMO_PICTURES

# The window of a process once it is mapped (xdotool), within 30 s.
window_of() {
  for _ in $(seq 150); do
    id=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

"$install/vrn" -enterpin 100 &
dialog=$!
if id=$(window_of "$dialog"); then
  sleep 0.5
  import -window "$id" "$pictures/pin-dialog.png"
  echo "The suite's PIN dialog for the soft token (vrn -enterpin 100): $pictures/pin-dialog.png"
else
  echo "The PIN dialog did not show."
fi
kill "$dialog" 2>/dev/null || true
wait "$dialog" 2>/dev/null || true

trayer --edge top --align left --widthtype pixel --width 96 --heighttype pixel --height 32 --transparent false \
  --tint 0xe0e0e0 --SetDockType false >/dev/null 2>&1 &
tray=$!
sleep 1
"$install/vrn" >/dev/null 2>&1 &
taskbar=$!
# The icon is in once trayer's strip shows more than its background.
for _ in $(seq 60); do
  sleep 0.25
  import -window root -crop 96x32+0+0 +repage "$pictures/tray-icon.png"
  [ "$(convert "$pictures/tray-icon.png" -format %k info:)" -gt 3 ] && break
done
echo "The taskbar's tray icon under trayer: $pictures/tray-icon.png"
"$install/vrn" -stop >/dev/null 2>&1 || true
wait "$taskbar" 2>/dev/null || true
kill "$tray" 2>/dev/null || true
wait "$tray" 2>/dev/null || true
