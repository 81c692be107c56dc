#!/bin/sh
# The Windows programs, cross-built with mingw-w64 and tested under Wine.
#   sh scripts/windows.sh          build, run the tests under Wine, make the release zip
#   sh scripts/windows.sh test     build and run the tests under Wine
#   sh scripts/windows.sh zip      build and make dist/cp2utf16-1.0.0-win64.zip (one folder inside)
#   sh scripts/windows.sh screenshot [OUT.png]   the window under Wine (docs/windows-screenshot.png)
# The build is build/win64 and Wine keeps its own prefix in build/wine (first start: ~20 s);
# WIN_BUILD and WIN_PREFIX name others.
set -e
cd "$(dirname "$0")/.."
what="${1:-all}"
case "$what" in
  all | test | zip | screenshot) ;;
  *)
    echo "usage: sh scripts/windows.sh [test|zip|screenshot [OUT.png]]" >&2
    exit 2
    ;;
esac
# The zip needs only the cross compiler; the tests and the screenshot need Wine too.
if [ "$what" = zip ]; then
  sh scripts/deps.sh windows
else
  sh scripts/deps.sh windows wine
fi

build="${WIN_BUILD:-build/win64}"
prefix="${WIN_PREFIX:-build/wine}"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCP2_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# Wine with a prefix of its own, no Mono or Gecko prompts, one server kept running (it saves
# seconds on every start), on a virtual display of its own.
start_wine() {
  WINEPREFIX="$(pwd)/$prefix"
  WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml="
  WINEARCH=win64
  export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
  font_config
  display=90
  while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  DISPLAY=":$display"
  export DISPLAY
  trap stop_wine EXIT
  # Makes the prefix the first time (about 20 s) and starts Wine's services, which must not
  # inherit the output of a test program: ctest would wait for them. A server left from an
  # earlier use of the prefix keeps the display it started with (a 1024x768 desktop without
  # one), so it goes first.
  wineserver -k >/dev/null 2>&1 && wineserver -w >/dev/null 2>&1 || true
  wineserver -p
  wineboot -u </dev/null >/dev/null 2>&1 || {
    echo "windows.sh: Wine cannot start (wineboot failed)" >&2
    return 1
  }
  font_links
}

# Windows draws the window's faces (PMingLiU, SimSun) at its sizes, 11 to 16 pixels, from
# their bitmaps, in black. Their stand-ins, AR PL UMing, have bitmaps at the same sizes, but
# Wine takes each Linux font's smoothing from fontconfig, which smooths UMing's outlines into
# thin grey strokes. So Wine reads the fonts through a fontconfig file of its own, with a cache
# of its own: a rule made when fonts are scanned needs a scan of its own.
font_config() {
  fonts="$(pwd)/$prefix-fonts"
  mkdir -p "$fonts"
  cat >"$fonts/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <cachedir>$fonts/cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
  <match target="scan">
    <test name="family" compare="contains"><string>AR PL UMing</string></test>
    <edit name="antialias" mode="assign"><bool>false</bool></edit>
  </match>
</fontconfig>
EOF
  FONTCONFIG_FILE="$fonts/fonts.conf"
  export FONTCONFIG_FILE
}

# A REG_MULTI_SZ value of a REGEDIT4 file: each string and its NUL, then one NUL more.
multi_sz() {
  printf 'hex(7):'
  { for s in "$@"; do printf '%s\000' "$s"; done; printf '\000'; } |
    od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//'
}

# Windows links each face to others for the scripts it lacks: Hangul shows in PMingLiU's boxes,
# Chinese in the dialogs' face. The prefix gets the same links to the fonts of scripts/deps.sh
# (uming.ttc: Chinese and kana; gulim.ttf: Hangul).
font_links() {
  korean="gulim.ttf,Baekmuk Gulim"
  chinese="uming.ttc,AR PL UMing CN"
  key='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
  {
    printf 'REGEDIT4\r\n\r\n[%s]\r\n' "$key"
    for face in "AR PL UMing TW" "AR PL UMing CN"; do
      printf '"%s"=%s\r\n' "$face" "$(multi_sz "$korean")"
    done
    # The faces of the folder browser and the message boxes.
    for face in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Microsoft Sans Serif"; do
      printf '"%s"=%s\r\n' "$face" "$(multi_sz "$chinese" "$korean")"
    done
  } >"$fonts/links.reg"
  wine regedit /S "$(winepath -w "$fonts/links.reg")" </dev/null >/dev/null 2>&1 || {
    echo "windows.sh: the font links cannot be set (regedit failed)" >&2
    return 1
  }
}

stop_wine() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}

run_tests() {
  status=0
  # Verbose, so that every skipped case shows with its reason.
  ctest --test-dir "$build" -V || status=$?
  screenshot "$build/window.png" || status=1
  frames_at_144 || status=1
  usage_check || status=1
  return $status
}

# A word this script does not know gets its usage at once, before any build, and the usage
# names every word it knows.
usage_check() {
  unknown="$build/usage-check"
  rm -rf "$unknown"
  code=0
  text=$(WIN_BUILD="$unknown" sh scripts/windows.sh WRONG 2>&1) || code=$?
  for word in test zip screenshot; do
    case "$text" in *"$word"*) ;; *)
      echo "windows.sh: FAIL: the usage omits $word: $text" >&2
      return 1
      ;;
    esac
  done
  if [ "$code" != 2 ] || [ -e "$unknown" ]; then
    echo "windows.sh: FAIL: an unknown word gave exit $code$([ -e "$unknown" ] && echo ' and a build')" >&2
    return 1
  fi
  echo "windows.sh: an unknown word gives the usage at once, exit 2"
}

# At 144 dpi Wine's first paint once left out Memo2's left border, the column that lies over
# Memo1, and nothing drew it until the window was redrawn. A second prefix runs at that
# density (the tests' one stays at 96); once the window's picture stops changing, Memo2's left
# edge must be drawn as Memo1's is.
frames_at_144() {
  probe="$build/windows_frames_probe.exe"
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static -municode -Isrc \
    scripts/windows_frames_probe.cpp -o "$probe" || return 1
  (
    WINEPREFIX="$(pwd)/$prefix-144"
    export WINEPREFIX
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wineserver -p
    wineboot -u </dev/null >/dev/null 2>&1 || {
      echo "windows.sh: FAIL: the 144 dpi prefix cannot start (wineboot failed)" >&2
      exit 1
    }
    # Wine takes the user's value, else the machine's; a new server reads them afresh.
    for key in 'HKCU\Control Panel\Desktop' \
      'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
      wine reg add "$key" /v LogPixels /t REG_DWORD /d 144 /f </dev/null >/dev/null 2>&1 || {
        echo "windows.sh: FAIL: LogPixels cannot be set in $WINEPREFIX" >&2
        exit 1
      }
    done
    wineserver -k
    wineserver -w
    wineserver -p
    check_frames "$probe"
  )
}

# check_frames PROBE: starts the window in the current prefix and compares Memo2's left edge
# with Memo1's, row by row, in pictures of the screen.
check_frames() {
  out="$build/frames-144.png"
  timeout 120 wine "$build/src/win32/cp2utf16.exe" </dev/null >/dev/null 2>&1 &
  window_pid=$!
  place=$(timeout 60 wine "$1" </dev/null) || {
    echo "windows.sh: FAIL: the window at 144 dpi cannot be found" >&2
    kill "$window_pid" 2>/dev/null
    return 1
  }
  set -- $place
  dpi=$1 m1_left=$6 m1_top=$7 m1_bottom=$9 m2_left=${10}
  if [ "$dpi" != 144 ]; then
    echo "windows.sh: FAIL: the window runs at $dpi dpi, not 144 (LogPixels not taken)" >&2
    kill "$window_pid" 2>/dev/null
    return 1
  fi
  # The middle half of the boxes' height, away from the corners' bevels.
  top=$((m1_top + (m1_bottom - m1_top) / 4))
  rows=$(((m1_bottom - m1_top) / 2))
  width=$((m2_left - m1_left + 2))
  previous=""
  tries=0
  while [ $tries -lt 40 ]; do
    import -window root -crop "${width}x${rows}+${m1_left}+${top}" "$out.new.png"
    sum=$(convert "$out.new.png" -depth 8 rgb:- | md5sum)
    [ "$sum" = "$previous" ] && break
    previous="$sum"
    tries=$((tries + 1))
    sleep 0.25
  done
  kill "$window_pid" 2>/dev/null
  mv "$out.new.png" "$out"
  if [ "$sum" != "$previous" ]; then
    echo "windows.sh: FAIL: the window at 144 dpi never stopped changing (10 s)" >&2
    return 1
  fi
  convert "$out" -depth 8 rgb:- | python3 -c '
import sys
width, rows = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
def column(x):
    return [data[3 * (y * width + x):3 * (y * width + x) + 3].hex() for y in range(rows)]
memo1 = [column(0), column(1)]
memo2 = [column(width - 2), column(width - 1)]
inside = column(6)
if memo1[0] == inside and memo1[1] == inside:
    sys.exit(f"windows.sh: FAIL: no frame at Memo1 left edge at 144 dpi (all #{inside[0]})")
for edge in range(2):
    wrong = [y for y in range(rows) if memo2[edge][y] != memo1[edge][y]]
    if wrong:
        y = wrong[0]
        sys.exit(f"windows.sh: FAIL: at 144 dpi Memo2 left border is not drawn: {len(wrong)} of"
                 f" {rows} rows of its column {edge} differ from Memo1 left border (row {y}:"
                 f" #{memo2[edge][y]}, Memo1 #{memo1[edge][y]})")
print(f"windows.sh: at 144 dpi Memo2 left border is drawn as Memo1 left border"
      f" (#{memo1[0][0]}, #{memo1[1][0]}) on {rows} rows; saved as {sys.argv[3]}")
' "$width" "$rows" "$out"
}

# Starts the window, finds it by its caption, scans a folder of names in Korean, Russian,
# Japanese and Chinese into its file list (as docs/screenshot.png shows them), saves a picture of
# it and checks that the red hint under the code page box and the names are drawn.
screenshot() {
  out="$1"
  fill="$build/windows_screenshot_fill.exe"
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static -municode -Isrc \
    scripts/windows_screenshot_fill.cpp -o "$fill"
  names="$WINEPREFIX/drive_c/src"
  rm -rf "$names"
  mkdir -p "$names/자료" "$names/テスト"
  for name in 한국어.pas 자료/목록.pas Данные.pas テスト/ファイル.pas ひらがな.pas 汉字.pas; do
    : >"$names/$name"
  done
  wine "$build/src/win32/cp2utf16.exe" &
  window_pid=$!
  id=""
  tries=0
  while [ -z "$id" ] && [ $tries -lt 120 ]; do
    id=$(xwininfo -root -tree 2>/dev/null | grep '如若提示Invalid code page' | awk '{print $1}' | head -n 1)
    [ -n "$id" ] || { sleep 0.5; tries=$((tries + 1)); }
  done
  if [ -z "$id" ]; then
    echo "windows.sh: FAIL: the window never appeared" >&2
    kill "$window_pid" 2>/dev/null || true
    return 1
  fi
  wine "$fill" 'C:\src' </dev/null || {
    echo "windows.sh: FAIL: the file list cannot be filled" >&2
    kill "$window_pid" 2>/dev/null || true
    return 1
  }
  # Taken again until two pictures in a row agree: the window has finished drawing.
  previous=""
  tries=0
  while [ $tries -lt 40 ]; do
    import -window "$id" "$out.new.png"
    sum=$(md5sum < "$out.new.png")
    [ "$sum" = "$previous" ] && break
    previous="$sum"
    tries=$((tries + 1))
    sleep 0.25
  done
  mv "$out.new.png" "$out"
  kill "$window_pid" 2>/dev/null || true
  red=$(convert "$out" -fx '(r>0.6&&g<0.45&&b<0.45)?1:0' -format '%[fx:round(mean*w*h)]' info:)
  # The six names in the list's top left corner: black strokes, as Windows draws them, where
  # smoothed ones have no pixel darker than #AEAEAE.
  black=$(convert "$out" -crop 240x90+2+2 -fx 'intensity<0.25?1:0' \
    -format '%[fx:round(mean*w*h)]' info:)
  size=$(identify -format '%wx%h' "$out")
  echo "windows.sh: window $size, $red red pixels of the hint, $black black pixels of the" \
    "names, saved as $out"
  if [ "$red" -lt 50 ]; then
    echo "windows.sh: FAIL: the red hint is not drawn" >&2
    return 1
  fi
  if [ "$black" -lt 400 ]; then
    echo "windows.sh: FAIL: the names in the file list are not drawn in black" >&2
    return 1
  fi
}

# The release zip: one folder, cp2utf16-VERSION-win64/, with both programs (stripped, as the
# Debian packages' are), a README for Windows, the licence and the notices of what the programs
# link in; the same bytes from every build of one commit: every time in it (the entries' and
# each program's PE header, which strip would set to now) is the newest changelog entry's.
make_zip() {
  version=$(sed -n 's/^project(cp2utf16 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name="cp2utf16-$version-win64"
  zip="$(pwd)/dist/$name.zip"
  mkdir -p dist
  rm -f dist/cp2utf16-*-win64.zip
  stage_zip "$zip" || return 1
  # Made again a moment later, it must not differ by a byte, and hold no time of the build.
  sleep 2
  stage_zip "$build/zip-again.zip" || return 1
  cmp -s "$zip" "$build/zip-again.zip" || {
    echo "windows.sh: two zips of one build differ" >&2
    return 1
  }
  python3 - "$zip" "$SOURCE_DATE_EPOCH" <<'PY' || return 1
import struct, sys, time, zipfile
path, epoch = sys.argv[1], int(sys.argv[2])
want = time.gmtime(epoch)[:5]
with zipfile.ZipFile(path) as z:
    # The README written for Windows, not the Debian one.
    folder = z.infolist()[0].filename
    names = sorted(i.filename[len(folder):] for i in z.infolist()[1:])
    want_names = ["LICENSE", "README.txt", "THIRD-PARTY-NOTICES.txt", "cp2utf16-cli.exe",
                  "cp2utf16.exe"]
    if names != want_names:
        sys.exit(f"windows.sh: the zip holds {names}, not {want_names}")
    if b"Debian" in z.read(folder + "README.txt"):
        sys.exit("windows.sh: the zip's README.txt speaks of Debian")
    for info in z.infolist():
        if info.date_time[:5] != want:
            sys.exit(f"windows.sh: {info.filename} is dated {info.date_time}, not {want}")
        data = z.read(info.filename)
        if info.filename.endswith(".exe"):
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            stamp = struct.unpack_from("<I", data, pe + 8)[0]
            if stamp != epoch:
                sys.exit(f"windows.sh: {info.filename} has the PE time {stamp}, not {epoch}")
PY
  echo "windows.sh: wrote dist/$name.zip:"
  python3 -m zipfile -l "$zip"
}

# stage_zip ZIP: the programs stripped, the Windows README, the licence and the notices, under
# one folder, written to ZIP in name order with fixed times and modes.
stage_zip() {
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$(sed -n 's/^ -- .*>  //p' \
    data/deb/changelog | head -n 1)" +%s)}
  export SOURCE_DATE_EPOCH
  stage="$build/zip"
  rm -rf "$stage"
  mkdir -p "$stage/$name"
  for exe in src/cli/cp2utf16-cli.exe src/win32/cp2utf16.exe; do
    [ -f "$build/$exe" ] || { echo "windows.sh: $build/$exe was not built" >&2; return 1; }
    x86_64-w64-mingw32-strip -o "$stage/$name/$(basename "$exe")" "$build/$exe"
  done
  cp data/windows/README.txt LICENSE data/windows/THIRD-PARTY-NOTICES.txt "$stage/$name/"
  python3 - "$1" "$stage" "$name" "$SOURCE_DATE_EPOCH" <<'PY'
import os, sys, time, zipfile
out, stage, name, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stamp = time.gmtime(epoch)[:6]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    folder = zipfile.ZipInfo(name + "/", stamp)
    folder.external_attr = (0o40755 << 16) | 0x10
    z.writestr(folder, b"")
    for entry in sorted(os.listdir(os.path.join(stage, name))):
        info = zipfile.ZipInfo(f"{name}/{entry}", stamp)
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name, entry), "rb") as f:
            z.writestr(info, f.read())
PY
}

case "$what" in
  test) start_wine && run_tests ;;
  zip) make_zip ;;
  screenshot) start_wine && screenshot "${2:-docs/windows-screenshot.png}" ;;
  all) start_wine && run_tests && make_zip ;;
esac
