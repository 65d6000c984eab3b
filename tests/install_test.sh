#!/usr/bin/env bash
# Installs the build into a temporary prefix: the installed program must list
# the sample run as reviewed, and the installed manual page must render
# without a warning and carry the version.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
program="$prefix/bin/oxelcheck"
page="$prefix/share/man/man1/oxelcheck.1.gz"

(cd "$source" && "$program" -f sample/run.dat) | cmp - "$source/sample/run.listing"
# An optimised build installs the program stripped, as the package has it.
if grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  if readelf -S "$program" | grep -q '\.symtab'; then
    echo "the installed program is not stripped"
    exit 1
  fi
fi

warnings=$(zcat "$page" | groff -t -man -ww -z 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about the manual page:"
  echo "$warnings"
  exit 1
fi
MANWIDTH=80 man -l "$page" >"$prefix/page.txt"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "THE CHECK" "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$heading" "$prefix/page.txt" || { echo "the manual page has no $heading"; exit 1; }
done
grep -q "oxelcheck $version" "$prefix/page.txt" || { echo "the manual page does not say version $version"; exit 1; }
for doc in copyright changelog.gz; do
  [ -f "$prefix/share/doc/oxelcheck/$doc" ] || { echo "the install lacks share/doc/oxelcheck/$doc"; exit 1; }
done
echo "installed program and manual page: ok"
