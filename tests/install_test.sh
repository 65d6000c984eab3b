#!/usr/bin/env bash
# Installs the build into a temporary prefix: the installed program must list
# the sample run as reviewed, and the installed manual page must render
# without a warning and carry the version.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION [PYTHON]
set -euo pipefail
build=$1 source=$2 version=$3 python=${4:-/usr/bin/python3}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
program="$prefix/bin/oxelcheck"
page="$prefix/share/man/man1/oxelcheck.1.gz"

(cd "$source" && "$program" -f sample/run.dat) | cmp - "$source/sample/run.listing"
# The check's tables are zero-initialised, so that they lie in zero pages
# and not in the program file: one default that is not zero moves megabytes
# into it (and into every start).
size=$(stat -c %s "$program")
[ "${OXELCHECK_SANITIZED:-}" = 1 ] || [ "$size" -lt 4000000 ] || { echo "the installed program is $size bytes: a table left the zero pages"; exit 1; }
# An optimised build installs the program stripped, as the package has it.
if grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  # Taken whole first: a grep -q that stops early would kill readelf with SIGPIPE.
  sections=$(readelf -S "$program")
  if grep -q '\.symtab' <<<"$sections"; then
    echo "the installed program is not stripped"
    exit 1
  fi
fi

# The installed program finds its HDF5 module, where the build has one.
if [ -f "$build/oxelcheck-hdf5.so" ]; then
  (cd "$prefix" && "$program" --hdf5=run.h5 -f "$source/sample/run.dat") || { echo "the installed program cannot write HDF5"; exit 1; }
  [ -s "$prefix/run.h5" ] || { echo "the installed program wrote no HDF5 file"; exit 1; }
fi

# The Python module, where the build has one: under a prefix, in the folder
# that Python reads for it (Debian's python3 reads
# /usr/local/lib/python3.11/dist-packages), with its dist-info; under /usr,
# in Debian's folder for every Python 3, as the .deb has it.
if ls "$build"/python/oxelcheck/_native*.so >/dev/null 2>&1; then
  site=$("$python" -c 'import sys; print(next((p[len("/usr/local/"):] for p in sys.path if p.startswith("/usr/local/lib/")), ""))')
  if [ -n "$site" ]; then
    package="$prefix/$site/oxelcheck"
    for file in __init__.py campaign.py _campaign_run.py _campaign_task.py _campaign_outputs.py _campaign_page.py \
      _campaign_frame.py _campaign_frame.pyi _local_cluster.py _campaign_reference.py py.typed _native.pyi campaign.pyi; do
      [ -f "$package/$file" ] || { echo "the install lacks $package/$file"; exit 1; }
    done
    got=$(cd "$source" && PYTHONPATH="$prefix/$site" "$python" -c \
      'import importlib.metadata, oxelcheck; print(oxelcheck.__version__, importlib.metadata.version("oxelcheck"), oxelcheck.check("sample/run.dat")["problems"])')
    [ "$got" = "$version $version 3" ] || { echo "the installed Python module says: $got"; exit 1; }
    if [ -f "$build/oxelcheck-hdf5.so" ]; then
      (cd "$prefix" && PYTHONPATH="$prefix/$site" "$python" -c \
        'import oxelcheck, sys; oxelcheck.write_hdf5(sys.argv[1], "python.h5")' "$source/sample/run.dat") ||
        { echo "the installed Python module cannot write HDF5"; exit 1; }
      [ -s "$prefix/python.h5" ] || { echo "the installed Python module wrote no HDF5 file"; exit 1; }
    fi
    # The campaign's command, beside the module, finds it under the prefix
    # (run by the interpreter the module is tested with: under the
    # sanitizers, a plain Python cannot load the module).
    usage=$("$python" "$prefix/bin/oxelcheck-campaign" --help)
    case $usage in
      "usage: oxelcheck-campaign "*) ;;
      *) echo "oxelcheck-campaign --help says: ${usage%%$'\n'*}"; exit 1 ;;
    esac
    got=$(cd "$source" && "$python" "$prefix/bin/oxelcheck-campaign" --workers 1 sample/run.dat) ||
      [ $? -eq 2 ] || { echo "the installed oxelcheck-campaign failed"; exit 1; }
    [ "$got" = "$(cd "$source" && "$program" --check -f sample/run.dat | sed -n 1p)" ] ||
      { echo "the installed oxelcheck-campaign says: $got"; exit 1; }
  fi
  DESTDIR="$prefix/destdir" cmake --install "$build" --prefix /usr --component python >/dev/null
  for file in oxelcheck/__init__.py oxelcheck/campaign.py "oxelcheck-$version.dist-info/METADATA"; do
    [ -f "$prefix/destdir/usr/lib/python3/dist-packages/$file" ] ||
      { echo "an install under /usr lacks /usr/lib/python3/dist-packages/$file"; exit 1; }
  done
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
for doc in copyright changelog.gz README.md guide.md performance.md development.md report-json.md hdf5-format.md; do
  [ -f "$prefix/share/doc/oxelcheck/$doc" ] || { echo "the install lacks share/doc/oxelcheck/$doc"; exit 1; }
done
# The completion, where bash-completion loads it for the command oxelcheck.
completion="$prefix/share/bash-completion/completions/oxelcheck"
[ -f "$completion" ] || { echo "the install lacks share/bash-completion/completions/oxelcheck"; exit 1; }
bash -c 'source "$1" && complete -p oxelcheck' _ "$completion" >/dev/null ||
  { echo "the installed completion does not complete oxelcheck"; exit 1; }
echo "installed program and manual page: ok"
