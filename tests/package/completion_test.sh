#!/bin/bash
# Drives the Bash completion of cp2utf16-cli as Bash would and checks what it offers.
# Usage: completion_test.sh COMPLETION_FILE CLI_PROGRAM
set -u
completion=$(realpath "$1") || exit 1
cli=$(realpath "$2") || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/src dir"
touch "$work/src/a.pas" "$work/src/b c.pas" "$work/src/-x.pas" "$work/list.txt"
cd "$work" || exit 1

# shellcheck disable=SC1090
source "$completion" || exit 1
# compopt works only while Bash itself is completing.
compopt() { :; }

failures=0
# complete WORD... : the last word is the one being completed; prints one candidate a line.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _cp2utf16_cli "$cli" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}"
}

# check NAME WANTED UNWANTED WORD... : every line of WANTED offered, no line of UNWANTED.
check() {
    local name=$1 wanted=$2 unwanted=$3
    shift 3
    local got line
    got=$(complete_words "$@")
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        if ! grep -qxF -- "$line" <<<"$got"; then
            echo "FAIL $name: '$line' not offered; got:"$'\n'"$got"
            failures=$((failures + 1))
        fi
    done <<<"$wanted"
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        if grep -qxF -- "$line" <<<"$got"; then
            echo "FAIL $name: '$line' offered"
            failures=$((failures + 1))
        fi
    done <<<"$unwanted"
}

all_options=$("$cli" --help | grep -oE -- '--[a-z][-a-z0-9]*' | sort -u)
# Every long option the help shows, including those of the usage lines, is offered after "--".
check "long options" "$all_options" "src" cp2utf16-cli --
check "options by prefix" $'--files-from\n--filter\n--folder' $'--list\n--suffix' cp2utf16-cli --f
check "short option" "-c" "" cp2utf16-cli -c
check "code pages after -c" $'1250\n1251\n1252\n1258' $'949\n(ANSI' cp2utf16-cli -c 125
check "code pages after --code-page" $'949\n936\n950' "" cp2utf16-cli -s --code-page ''
check "code pages after --code-page=" "949" "936" cp2utf16-cli --code-page = 94
check "auto after -c" $'auto\nauto:' "949" cp2utf16-cli -c au
check "folders after --folder" $'src\nsrc dir' 'list.txt' cp2utf16-cli --folder ''
check "files after --files-from" $'list.txt\n-' "src/a.pas" cp2utf16-cli --files-from ''
check "paths" $'src/a.pas\nsrc/b c.pas\nsrc/-x.pas' "" cp2utf16-cli -c 949 src/
check "paths after --" "src/-x.pas" "--folder" cp2utf16-cli -- src/-
check "a dash after -- is a path" "" "--help" cp2utf16-cli -c 936 -- --he
check "nothing for a filter" "" "src" cp2utf16-cli --filter ''

if ((failures)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "completion checks passed"
