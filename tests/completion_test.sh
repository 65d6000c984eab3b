#!/usr/bin/env bash
# The bash completion against the program: its options are exactly those
# `oxelcheck --help` names, those written --name=VALUE there take a value
# here, the manual page has an entry for each, and a table of command lines
# being typed completes as it should.
# Usage: completion_test.sh OXELCHECK COMPLETION_SCRIPT MANUAL_PAGE_SOURCE
set -euo pipefail
program=$1
script=$2
manual=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
export LC_ALL=C

# shellcheck source=/dev/null
source "$script"
complete -p oxelcheck >/dev/null

# What the completion offers for the words typed so far, the last being the
# one completed, as one line.
offered() {
    COMP_WORDS=(oxelcheck "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _comp_oxelcheck
    [ ${#COMPREPLY[@]} -gt 0 ] || return 0
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

# Every long option of the help, with its "=" where it takes a value.
help=$("$program" --help)
from_help=$(grep -o -- '--[a-z][a-z0-9-]*=\?' <<<"$help" | sort -u)
# An option named both bare and with a value (in prose) is the valued one.
from_help=$(for o in $from_help; do [[ $o == *= ]] || ! grep -qx -- "$o=" <<<"$from_help" && echo "$o"; done)
from_completion=$(offered -- | tr ' ' '\n' | grep -v '^$' | sort -u)
if [ "$(sort -u <<<"$from_help")" != "$from_completion" ]; then
    echo "the completion's long options are not the help's:"
    diff <(sort -u <<<"$from_help") <(echo "$from_completion") || true
    failed=1
fi
if ! grep -q -- '^  -f PATH' <<<"$help"; then echo "the help no longer names -f PATH"; failed=1; fi
# Each has its entry in the manual page: a .TP paragraph whose tag names it
# (in its first two lines, as "--progress, --no-progress" are given).
entries=$(grep -A2 '^\.TP' "$manual" | grep '^\.[BIR]' | grep -o '\\-\\-[a-z0-9]*\(\\-[a-z0-9]*\)*' | sed 's/\\-/-/g')
for option in $from_completion; do
    grep -qx -- "${option%=}" <<<"$entries" || { echo "the manual page has no entry for ${option%=}"; failed=1; }
done

mkdir "$work/runs"
touch "$work/runs/run0042.dat" "$work/runs/run0043.dat" "$work/good.json"
cd "$work"
# words typed (the last is completed) | what is offered
cases=(
    "--ch|--check "
    "--no-|--no-checksums --no-progress "
    "--thr|--threads= "
    "--h|--hdf5-compression= --hdf5= --help --html= "
    "-f runs/run004|runs/run0042.dat runs/run0043.dat "
    "-file runs/run0043|runs/run0043.dat "
    "/f go|good.json "
    "--html = go|good.json "
    "--reference=go|good.json "
    "--reference go|good.json "
    "--hdf5-compression = |0 1 2 3 4 5 6 7 8 9 "
    "--blocks = 3|"
    "--threads 4|"
    "--check --js|--json "
)
for c in "${cases[@]}"; do
    typed=${c%%|*}
    want=${c#*|}
    read -r -a words <<<"$typed"
    [[ $typed == *" " ]] && words+=("")
    got=$(offered "${words[@]}")
    if [ "$got" != "$want" ]; then
        echo "typed '$typed': offered '$got', not '$want'"
        failed=1
    fi
done
# A name with a space is one reply, whole.
touch "runs/night run.dat"
got=$(offered -f "runs/night")
[ "$got" = "runs/night run.dat " ] || { echo "a name with a space: offered '$got'"; failed=1; }
[ "$failed" = 0 ] && echo "completion: the help's $(wc -l <<<"$from_completion") long options, and ${#cases[@]} command lines as typed"
exit "$failed"
