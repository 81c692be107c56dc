#!/bin/sh
# What the window program answers without a display, and how it ends when it has none or is
# given what it does not take.
# Usage: startup_test.sh PROGRAM VERSION
set -u
program=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Qt warns about a missing runtime folder, which would be a second line.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR=$work/runtime
export XDG_RUNTIME_DIR
failures=0

# check NAME STATUS STDOUT ERROR [VAR=VALUE...] -- [ARGUMENT...]
# Runs the program with no display but the variables given (values without blanks). STDOUT: a
# pattern for the first line of standard output ("" for none). ERROR: a pattern for standard
# error, which must then be that one line ("" for nothing).
check() {
  name=$1 status=$2 out=$3 err=$4
  shift 4
  vars=""
  while [ "$1" != -- ]; do
    vars="$vars $1"
    shift
  done
  shift
  got=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $vars "$program" "$@" >"$work/out" \
    2>"$work/err" || got=$?
  problem=""
  [ "$got" -eq "$status" ] || problem="status $got, not $status"
  if [ -z "$out" ]; then
    [ ! -s "$work/out" ] || problem="$problem; printed on standard output"
  elif ! head -n 1 "$work/out" | grep -qE -- "$out"; then
    problem="$problem; standard output does not begin with /$out/"
  fi
  if [ -z "$err" ]; then
    [ ! -s "$work/err" ] || problem="$problem; wrote on standard error"
  elif [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -qE -- "$err" "$work/err"; then
    problem="$problem; standard error is not the one line /$err/"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name: ${problem#; }"
    sed 's/^/  out: /' "$work/out" | head -n 5
    sed 's/^/  err: /' "$work/err" | head -n 5
    failures=$((failures + 1))
  fi
}

v=$(printf '%s' "$version" | sed 's/[.]/[.]/g')
hint='\(cp2utf16-cli converts files without one\)$'
check "help" 0 '^usage: cp2utf16 ' "" -- --help
check "-h after a Qt option" 0 '^usage: cp2utf16 ' "" -- -style Fusion -h
check "version" 0 "^cp2utf16 $v\$" "" -- --version
check "no display" 1 "" "^cp2utf16: no display: neither DISPLAY nor WAYLAND_DISPLAY is set $hint" --
check "a display that is not there" 1 "" "^cp2utf16: cannot open the display \":9999\" $hint" \
  DISPLAY=:9999 --
check "a Wayland display that is not there" 1 "" \
  "^cp2utf16: cannot open the Wayland display \"cp2utf16-none\" $hint" \
  WAYLAND_DISPLAY=cp2utf16-none --
check "a platform that cannot start" 1 "" "^cp2utf16: the Qt platform \"nosuch\" cannot start $hint" \
  DISPLAY=:9999 -- -platform nosuch
check "an argument the window does not take" 2 "" '^cp2utf16: unknown argument "notes.txt"' \
  QT_QPA_PLATFORM=offscreen -- notes.txt

# A help that cannot be written is not a success.
got=0
env -u DISPLAY "$program" --help >/dev/full 2>"$work/err" || got=$?
if [ "$got" -ne 1 ] || ! grep -q "cannot write to standard output" "$work/err"; then
  echo "FAIL help to a full device: status $got, $(cat "$work/err")"
  failures=$((failures + 1))
fi
# Qt's own options are taken and the window runs until it is stopped.
got=0
env -u DISPLAY QT_QPA_PLATFORM=offscreen timeout 3 "$program" -style Fusion >"$work/out" \
  2>"$work/err" || got=$?
if [ "$got" -ne 124 ]; then
  echo "FAIL Qt's options: the window ended with status $got: $(cat "$work/err")"
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  echo "$failures start-up checks failed"
  exit 1
fi
echo "start-up checks passed"
