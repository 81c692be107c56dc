#!/bin/sh
# Runs a command on the current X display with openbox managing its windows.
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null' EXIT
# Ready once it has claimed the screen.
i=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "with_window_manager.sh: openbox did not start" >&2; exit 1; }
  sleep 0.1
done
"$@"
