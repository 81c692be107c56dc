#!/bin/sh
# Fetches the Debian source packages whose labelled legacy text make_real.py takes, into DIR
# (never inside the repository), with a private apt list so the system's sources stay as they
# are. Needs the network once; make_real.py and run.sh work on what DIR then holds.
#   sh bench/detect/fetch_debsrc.sh DIR [SUITE]     (default suite bookworm)
set -e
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
# Packages chosen for files that name their charset: Vim's menus and message catalogues in
# each page, Emacs' tutorials and language files, the CJK LaTeX examples, Russian and Chinese
# fortunes, tcsh's message catalogues, and Free Pascal's and Lazarus' sources.
cd "$dir/src"
for p in $(sed -n 's/^\([a-z0-9.+-]*\)\t.*/\1/p' "$(dirname "$0")/debsrc_packages.tsv" 2>/dev/null ||
  true); do :; done
for p in vim emacs cjk fortunes-ru fortune-zh tcsh fpc lazarus; do
  ls -d "$p"_*.dsc >/dev/null 2>&1 || apt-get source -q "$p"
done
