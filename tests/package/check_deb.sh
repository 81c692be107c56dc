#!/bin/sh
# Installs each Debian package alone into a throw-away root, checks the files and dependencies
# and runs what it installed from there:
# - cp2utf16-cli into a root that holds only the packages it depends on, taken from this
#   machine (no Qt, no shell), with their package database, so that dpkg checks the
#   dependencies against them; the program then runs in that root (chroot);
# - cp2utf16 with this machine's package database as the root's.
# Usage: check_deb.sh PACKAGE.deb...   (as root: dpkg --root and chroot need it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
roots=""
remove_roots() {
  for r in $roots; do
    if mountpoint -q "$r/proc" 2>/dev/null; then umount "$r/proc"; fi
    rm -rf --one-file-system "$r"
  done
}
trap remove_roots EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}
[ $# -gt 0 ] || fail "usage: check_deb.sh PACKAGE.deb..."
[ "$(id -u)" -eq 0 ] || fail "run as root: dpkg --root and chroot need it"

new_root() {
  root=$(mktemp -d)
  roots="$roots $root"
  admin="$root/var/lib/dpkg"
  mkdir -p "$admin/info" "$admin/updates"
  : >"$admin/available"
}

# --path-include undoes a path-exclude of this machine's dpkg configuration (Docker images
# drop manual pages that way), so the tree seen is the package's whole tree.
dpkg_root() {
  dpkg --root="$root" --log="$root/dpkg.log" --path-include='*' "$@"
}

install_deb() {
  dpkg_root -i "$deb" >"$root/install.log" 2>&1 || {
    cat "$root/install.log" >&2
    fail "dpkg could not install $name alone"
  }
}

# The files under /usr that were not there before the package.
new_files() {
  (cd "$root" && find usr -type f 2>/dev/null | sed 's|^|/|' | LC_ALL=C sort) |
    LC_ALL=C comm -13 "$root/files-before" -
}

# check_files EXPECTED: the package installed exactly these files.
check_files() {
  printf '%s\n' "$1" | LC_ALL=C sort >"$root/expected-files"
  new_files >"$root/found-files"
  diff -u "$root/expected-files" "$root/found-files" >&2 ||
    fail "$name: the installed files differ from the expected ones (- expected, + installed)"
}

# The package that owns each library the programs load, as this machine's dpkg knows them.
library_owners() {
  libs=$(objdump -p "$@" | awk '$1 == "NEEDED" { print $2 }' | sort -u)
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
    owner=$(printf '%s\n' "$owners" |
      awk -v lib="/$lib" 'substr($NF, length($NF) - length(lib) + 1) == lib { print $1; exit }')
    [ -n "$owner" ] || fail "no package owns $lib"
    echo "${owner%%:*}"
  done | sort -u
}

# Depends names exactly the packages of the libraries the programs load.
# The libraries the programs load, apart from the faces a window draws with (fonts_depend).
check_depends() {
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | grep -v '^fonts-' |
    sort -u)
  owners=$(library_owners "$@")
  [ "$depends" = "$owners" ] ||
    fail "$name: Depends is $(echo "$depends" | tr '\n' ' ')but the programs load the" \
      "libraries of $(echo "$owners" | tr '\n' ' ')"
}

check_version() {
  got=$("$@" --version)
  [ "$got" = "$program $version" ] || fail "$program --version printed '$got', not '$program $version'"
}

purge() {
  dpkg_root --purge "$name" >"$root/purge.log" 2>&1 || fail "$(cat "$root/purge.log")"
  left=$(new_files)
  [ -z "$left" ] || fail "$name: left after removal: $left"
}

# The packages that PACKAGE... depend on, with these, as installed on this machine: the first
# installed one of each set of alternatives.
closure() {
  todo="$*"
  seen=" "
  while [ -n "$todo" ]; do
    # shellcheck disable=SC2086
    set -- $todo
    p=$1
    shift
    todo="$*"
    case "$seen" in *" $p "*) continue ;; esac
    seen="$seen$p "
    for alternatives in $(dpkg-query -W -f='${Depends},${Pre-Depends}' "$p" |
      sed 's/([^)]*)//g; s/:any//g; s/ //g' | tr ',' ' '); do
      chosen=""
      for a in $(echo "$alternatives" | tr '|' ' '); do
        if dpkg-query -W -f='${Status}\n' "$a" 2>/dev/null | grep -q "install ok installed"; then
          chosen=$a
          break
        fi
      done
      [ -n "$chosen" ] || fail "$p depends on $alternatives, which is not installed here"
      todo="$todo $chosen"
    done
  done
  echo "$seen"
}

# Runs a command in the root, with /proc as a system has it; the mount ends with the command.
in_root() {
  mkdir -p "$root/proc"
  if unshare --mount true 2>/dev/null; then
    # shellcheck disable=SC2016
    unshare --mount --fork sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' \
      "$root" "$@"
  else
    # Within a chroot, where no mount namespace of its own can be had.
    mount -t proc proc "$root/proc" || fail "cannot mount /proc in $root"
    status=0
    chroot "$root" "$@" || status=$?
    umount "$root/proc"
    return $status
  fi
}

check_cli() {
  program=cp2utf16-cli
  new_root
  # The packages it depends on, whole, and only those.
  # shellcheck disable=SC2046
  base=$(closure $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/ //g' | tr ',' ' '))
  case " $base " in *" libqt6"*) fail "$name depends on Qt: $base" ;; esac
  for p in $base; do
    dpkg-query -s "$p" >>"$admin/status"
    echo >>"$admin/status"
    dpkg-query -L "$p" >"$admin/info/$p.list"
  done
  # shellcheck disable=SC2086
  dpkg-query -L $base | sort -u | while read -r path; do
    # Directories come with their files; files this machine's dpkg left out stay out.
    if [ ! -d "$path" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
      echo "${path#/}"
    fi
  done >"$root/base-files"
  tar -C / --no-recursion -cf - -T "$root/base-files" | tar -C "$root" -xf -
  (cd "$root" && find usr -type f 2>/dev/null | sed 's|^|/|' | LC_ALL=C sort) >"$root/files-before"
  install_deb
  check_files "/usr/bin/cp2utf16-cli
/usr/share/bash-completion/completions/cp2utf16-cli
/usr/share/doc/cp2utf16-cli/changelog.gz
/usr/share/doc/cp2utf16-cli/copyright
/usr/share/man/man1/cp2utf16-cli.1.gz"
  check_depends "$root/usr/bin/cp2utf16-cli"
  grep -q '^Files: CLI/\*' "$root/usr/share/doc/cp2utf16-cli/copyright" ||
    fail "the copyright file does not list CLI11"

  # In the root, where nothing but its dependencies is: its version and a conversion of
  # "Привет" in code page 1251.
  check_version in_root /usr/bin/cp2utf16-cli
  mkdir "$root/work"
  printf '\317\360\350\342\345\362\n' >"$root/work/hello.txt"
  XDG_STATE_HOME=/work/state in_root /usr/bin/cp2utf16-cli -c 1251 /work/hello.txt \
    >"$root/convert.log" 2>&1 || fail "the conversion failed: $(cat "$root/convert.log")"
  printf '\377\376\037\004\100\004\070\004\062\004\065\004\102\004\015\000\012\000' >"$root/expected"
  cmp -s "$root/work/hello.txt" "$root/expected" ||
    fail "the converted file is wrong: $(od -An -tx1 "$root/work/hello.txt")"
  [ "$(cat "$root/convert.log")" = "/work/hello.txt-1251  (ANSI - Cyrillic)
OK" ] || fail "unexpected log: $(cat "$root/convert.log")"

  sh "$here/manpage_test.sh" "$root/usr/share/man/man1/cp2utf16-cli.1.gz" \
    "$root/usr/bin/cp2utf16-cli" || fail "cp2utf16-cli.1"
  bash "$here/completion_test.sh" "$root/usr/share/bash-completion/completions/cp2utf16-cli" \
    "$root/usr/bin/cp2utf16-cli" >"$root/completion.log" || fail "$(cat "$root/completion.log")"
  purge
}

check_window() {
  program=cp2utf16
  new_root
  cp /var/lib/dpkg/status "$admin/status"
  # File lists of the packages already there are not needed; empty ones keep dpkg quiet.
  dpkg-query -W -f='${binary:Package}\n' | while read -r p; do
    : >"$admin/info/$p.list"
  done
  : >"$root/files-before"
  install_deb
  check_files "/usr/bin/cp2utf16
/usr/share/applications/cp2utf16.desktop
/usr/share/doc/cp2utf16/changelog.gz
/usr/share/doc/cp2utf16/copyright
/usr/share/icons/hicolor/16x16/apps/cp2utf16.png
/usr/share/icons/hicolor/24x24/apps/cp2utf16.png
/usr/share/icons/hicolor/256x256/apps/cp2utf16.png
/usr/share/icons/hicolor/32x32/apps/cp2utf16.png
/usr/share/icons/hicolor/48x48/apps/cp2utf16.png
/usr/share/icons/hicolor/scalable/apps/cp2utf16.svg
/usr/share/man/man1/cp2utf16.1.gz
/usr/share/metainfo/org.example.cp2utf16.metainfo.xml"
  check_depends "$root/usr/bin/cp2utf16"
  # The faces of its Chinese and Korean texts are not libraries the scan could find: a Chinese
  # one is needed for any label to be read, the Korean one only for Korean names.
  faces=" $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep 'fonts-' | tr '|' ' ') "
  for font in fonts-arphic-uming fonts-noto-cjk; do
    case "$faces" in *" $font "*) ;; *) fail "Depends offers no $font: $faces" ;; esac
  done
  recommends=" $(dpkg-deb -f "$deb" Recommends | tr ',|' '  ') "
  case "$recommends" in *" fonts-baekmuk "*) ;; *) fail "Recommends lacks fonts-baekmuk" ;; esac

  check_version "$root/usr/bin/cp2utf16"
  sh "$here/../ui/startup_test.sh" "$root/usr/bin/cp2utf16" "$version" >"$root/startup.log" ||
    fail "$(cat "$root/startup.log")"
  desktop-file-validate "$root/usr/share/applications/cp2utf16.desktop" ||
    fail "the desktop file does not validate"
  appstreamcli validate --no-net --pedantic \
    "$root/usr/share/metainfo/org.example.cp2utf16.metainfo.xml" >"$root/appstream.log" 2>&1 ||
    fail "the AppStream metainfo does not validate: $(cat "$root/appstream.log")"
  sh "$here/manpage_test.sh" "$root/usr/share/man/man1/cp2utf16.1.gz" || fail "cp2utf16.1"
  purge
}

for deb in "$@"; do
  deb=$(realpath "$deb")
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  case "$name" in
    cp2utf16-cli) check_cli ;;
    cp2utf16) check_window ;;
    *) fail "$deb: no checks for the package $name" ;;
  esac
  echo "package check passed: $(basename "$deb")"
done
