#!/bin/sh
# Installs the Debian package into a throw-away root, with this machine's package database as
# that root's so dpkg checks the dependencies, then checks the files and runs what it installed.
# Usage: check_deb.sh PACKAGE.deb
set -eu
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}
as_root=""
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null || fail "run as root, or install fakeroot"
  as_root=fakeroot
fi

# What the package must hold, and nothing else.
expected="/usr/bin/cp2utf16
/usr/bin/cp2utf16-cli
/usr/share/applications/cp2utf16.desktop
/usr/share/bash-completion/completions/cp2utf16-cli
/usr/share/doc/cp2utf16/changelog.gz
/usr/share/doc/cp2utf16/copyright
/usr/share/icons/hicolor/16x16/apps/cp2utf16.png
/usr/share/icons/hicolor/24x24/apps/cp2utf16.png
/usr/share/icons/hicolor/256x256/apps/cp2utf16.png
/usr/share/icons/hicolor/32x32/apps/cp2utf16.png
/usr/share/icons/hicolor/48x48/apps/cp2utf16.png
/usr/share/icons/hicolor/scalable/apps/cp2utf16.svg
/usr/share/man/man1/cp2utf16-cli.1.gz
/usr/share/man/man1/cp2utf16.1.gz"

admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
cp /var/lib/dpkg/status "$admin/status"
: >"$admin/available"
# File lists of the packages already there are not needed; empty ones keep dpkg quiet.
dpkg-query -W -f='${binary:Package}\n' | while read -r name; do
  : >"$admin/info/$name.list"
done
# --path-include undoes a path-exclude of this machine's dpkg configuration (Docker images
# drop manual pages that way), so the tree seen is the package's whole tree.
dpkg_root() {
  $as_root dpkg --root="$root" --log="$root/dpkg.log" --path-include='*' "$@"
}
dpkg_root -i "$deb" >"$root/install.log" 2>&1 || {
  cat "$root/install.log" >&2
  fail "dpkg could not install the package"
}

printf '%s\n' "$expected" | sort >"$root/expected-files"
(cd "$root" && find usr -type f | sed 's|^|/|' | sort) >"$root/found-files"
diff -u "$root/expected-files" "$root/found-files" >&2 ||
  fail "the installed files differ from the expected ones (- expected, + installed)"
for bin in cp2utf16 cp2utf16-cli; do
  [ -x "$root/usr/bin/$bin" ] || fail "$bin is not executable"
done

# Every library the programs load comes from a package the package depends on, and the
# window's font is there too.
depends=" $(dpkg-deb -f "$deb" Depends | tr ',|' '  ') "
needs="fonts-arphic-uming fonts-baekmuk"
libs=$(objdump -p "$root/usr/bin/cp2utf16" "$root/usr/bin/cp2utf16-cli" |
  awk '$1 == "NEEDED" { print $2 }' | sort -u)
# The paths ldconfig gives may be the merged /usr ones that dpkg does not know; ask for both.
paths=""
for lib in $libs; do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64|64bit/ { print $NF; exit }')
  [ -n "$path" ] || fail "no $lib on this machine"
  paths="$paths $path $(realpath "$path") ${path#/usr} /usr${path#/usr}"
done
# shellcheck disable=SC2086
owners=$(dpkg -S $paths 2>/dev/null || true)
for lib in $libs; do
  owner=$(printf '%s\n' "$owners" | awk -v lib="/$lib" 'substr($NF, length($NF) - length(lib) + 1) == lib { print $1; exit }')
  [ -n "$owner" ] || fail "no package owns $lib"
  needs="$needs ${owner%%:*}"
done
for name in $needs; do
  case "$depends" in
    *" $name "*) ;;
    *) fail "Depends lacks $name: $depends" ;;
  esac
done

version=$(dpkg-deb -f "$deb" Version)
got=$("$root/usr/bin/cp2utf16-cli" --version)
[ "$got" = "cp2utf16-cli $version" ] || fail "--version printed '$got', not version $version"

# A conversion by the installed program: "Привет" in code page 1251.
mkdir "$root/work"
printf '\317\360\350\342\345\362\n' >"$root/work/hello.txt"
(cd "$root/work" && "$root/usr/bin/cp2utf16-cli" -c 1251 hello.txt) >"$root/convert.log" ||
  fail "the conversion failed: $(cat "$root/convert.log")"
printf '\377\376\037\004\100\004\070\004\062\004\065\004\102\004\015\000\012\000' >"$root/expected"
cmp -s "$root/work/hello.txt" "$root/expected" || fail "the converted file is wrong: $(od -An -tx1 "$root/work/hello.txt")"
[ "$(cat "$root/convert.log")" = "hello.txt-1251  (ANSI - Cyrillic)
OK" ] || fail "unexpected log: $(cat "$root/convert.log")"

# The window starts and keeps running until it is stopped.
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$root/usr/bin/cp2utf16" >"$root/window.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || fail "the window ended with status $status: $(cat "$root/window.log")"

desktop-file-validate "$root/usr/share/applications/cp2utf16.desktop" ||
  fail "the desktop file does not validate"
sh "$here/manpage_test.sh" "$root/usr/share/man/man1/cp2utf16.1.gz" || fail "cp2utf16.1"
sh "$here/manpage_test.sh" "$root/usr/share/man/man1/cp2utf16-cli.1.gz" \
  "$root/usr/bin/cp2utf16-cli" || fail "cp2utf16-cli.1"
bash "$here/completion_test.sh" "$root/usr/share/bash-completion/completions/cp2utf16-cli" \
  "$root/usr/bin/cp2utf16-cli" >"$root/completion.log" || fail "$(cat "$root/completion.log")"

dpkg_root --purge cp2utf16 >"$root/purge.log" 2>&1 || fail "$(cat "$root/purge.log")"
left=$(cd "$root" && find . -path ./var -prune -o -path ./work -prune -o -type f -path './usr/*' -print)
[ -z "$left" ] || fail "left after removal: $left"
echo "package check passed: $(basename "$deb")"
