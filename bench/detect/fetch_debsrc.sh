#!/bin/sh
# Fetches the Debian source packages of debsrc_packages.txt, the versions named there, into
# DIR/src (never inside the repository), with a private apt list so the system's sources stay as
# they are. Needs the network once; make_real.py and run.sh then work on what DIR holds. Where a
# mirror lacks a package's Debian part, its upstream tarball is unpacked alone.
#   sh bench/detect/fetch_debsrc.sh DIR [SUITE]     (default suite bookworm)
set -e
list="$(realpath "$(dirname "$0")/debsrc_packages.txt")"
dir="${1:?usage: fetch_debsrc.sh DIR [SUITE]}"
suite="${2:-bookworm}"
mkdir -p "$dir/apt/lists/partial" "$dir/apt/archives/partial" "$dir/src"
dir="$(realpath "$dir")"
printf 'deb-src http://deb.debian.org/debian %s main\n' "$suite" >"$dir/apt/sources.list"
cat >"$dir/apt/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/apt/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$dir/apt/lists";
Dir::Cache::Archives "$dir/apt/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
CONF
export APT_CONFIG="$dir/apt/apt.conf"
apt-get update -q
cd "$dir/src"
grep -v '^#' "$list" | while IFS="$(printf '\t')" read -r name version; do
  [ -n "$name" ] || continue
  ls -d "$name"_*.dsc >/dev/null 2>&1 || apt-get source -q "$name=$version" || true
  for orig in "$name"_*.orig.tar.*; do
    [ -f "$orig" ] || continue
    ls -d "$name"-*/ >/dev/null 2>&1 && continue
    mkdir -p "${orig%.orig.tar.*}-orig" && tar -xf "$orig" -C "${orig%.orig.tar.*}-orig"
  done
done
