#!/bin/bash
# kill_batch.sh for the Windows command line under Wine: the Wine process of cp2utf16-cli.exe is
# killed (SIGKILL, which Wine's server sees as the process's end: its handles close) at random
# moments while it converts small files in place and with -s, with the work ahead staged in
# temporaries marked for deletion; then every target must be old or new, in list order, and a
# second run must convert the rest and leave nothing behind. Not part of the test command. Usage:
#   tests/hostile/kill_windows.sh [CLI.exe] [TRIALS] [WORKDIR]
# FILES=n files per trial (default 60), SETTLE=s after each kill (default 1), DRAW=n as in
# kill_batch.sh; WIN_PREFIX (build/wine).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=$(cd "$(dirname "${1:-$root/build/win64/src/cli/cp2utf16-cli.exe}")" && pwd)/$(basename "${1:-cp2utf16-cli.exe}")
trials=${2:-20}
work=${3:-$(mktemp -d /tmp/cp2winkill.XXXXXX)}
[ -f "$exe" ] || { echo "no CLI at $exe" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

WINEPREFIX=${WIN_PREFIX:-$root/build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEARCH=win64
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true; [ -n "${3:-}" ] || rm -rf "$work"' EXIT
wineboot -u </dev/null >/dev/null 2>&1

# The CLI as kill_batch.sh calls it: its list of Linux paths turned into drive Z: paths, then
# this process replaced by Wine's, so that the kill reaches the Windows program itself.
wrapper=$work/cli
cat >"$wrapper" <<EOF
#!/bin/bash
args=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --files-from ]; then
    sed 's|^|Z:|; s|/|\\\\|g' "\$2" >"\$2.win"
    args+=(--files-from "Z:\$(printf '%s' "\$2.win" | tr / '\\\\')")
    shift 2
  else
    args+=("\$1")
    shift
  fi
done
exec wine "$exe" "\${args[@]}"
EOF
chmod +x "$wrapper"
FILES=${FILES:-60} SETTLE=${SETTLE:-1} bash "$here/kill_batch.sh" "$wrapper" "$trials" "$work/trials"
