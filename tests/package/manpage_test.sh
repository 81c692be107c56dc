#!/bin/sh
# Renders a manual page as man does for lintian and fails on any warning; given the program,
# also checks that every option of its --help is described in the page.
# Usage: manpage_test.sh PAGE.gz [PROGRAM]
set -u
page=$1
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || {
  echo "man failed on $page: $warnings"
  exit 1
}
if [ -n "$warnings" ]; then
  echo "man warns about $page:"
  echo "$warnings"
  exit 1
fi
# Example commands are copied from a terminal of 80 columns: none may wrap or run past it.
wide=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null |
  sed -n '/^EXAMPLES$/,/^[A-Z]/p' | awk '{ if (length($0) > 80) print }')
if [ -n "$wide" ]; then
  echo "example lines of $page wider than 80 columns:"
  echo "$wide"
  exit 1
fi
[ $# -lt 2 ] && exit 0

text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page")
# The page's OPTIONS section, up to the next heading.
options=$(printf '%s\n' "$text" | sed -n '/^OPTIONS$/,/^[A-Z]/p')
missing=0
for option in $("$2" --help | sed -n 's/^ \{1,8\}\(-[^ ].*\)$/\1/p' | sed 's/  .*//' |
  tr ',' '\n' | sed -n 's/^ *\(-[-A-Za-z0-9]*\).*/\1/p'); do
  if ! printf '%s\n' "$options" | grep -qE -- "(^|[ ,])$option([ ,=]|\$)"; then
    echo "not in the OPTIONS of $page: $option"
    missing=1
  fi
done
exit $missing
