#!/usr/bin/env bash
# pip install . from a clean copy of the tree (its tracked files and the new
# ones not ignored) into a new virtual environment, offline: the module
# imports and knows its version, the program oxelcheck in the environment's
# bin lists the sample and finds its HDF5 module, oxelcheck-campaign is
# python3 -m oxelcheck.campaign; pip uninstall leaves nothing of them. Then
# the same for the wheel of python3 -m build --wheel.
# Usage: python_package_test.sh SOURCE_DIR VERSION PYTHON HAS_HDF5 WORK_DIR
# Ends 77 (skipped) where the Python has no venv, pip or setuptools.
set -euo pipefail
source=$1 version=$2 python=$3 hdf5=$4 work=$5

for module in venv ensurepip pip setuptools wheel; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "skipped: $python has no $module (Debian: apt-get install python3-venv python3-pip python3-setuptools python3-wheel)"
    exit 77
  fi
done

if ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: $source is not a git checkout, so its tracked files are not known"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/tree"
(cd "$source" && git ls-files -z --cached --others --exclude-standard) >"$work/files"
(cd "$source" && xargs -0 cp --parents -t "$work/tree") <"$work/files"
# A worktree's .git is a file naming another folder: the copy has none.
[ ! -e "$work/tree/.git" ] || { echo "the copy has a .git"; exit 1; }
venv="$work/venv"
"$python" -m venv --system-site-packages "$venv"
# Beside the other tests: a share of the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=4 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1

fail() { echo "$*"; exit 1; }

# Everything that oxelcheck installed into the environment.
installed() { find "$venv" -name '*oxelcheck*' | sort; }
before=$(installed)

check_installed() {
  local how=$1 got
  got=$(cd "$work" && "$venv/bin/python" -c '
import importlib.metadata, os, sys, oxelcheck
print(oxelcheck.__file__.startswith(sys.prefix + os.sep), importlib.metadata.version("oxelcheck"), oxelcheck.__version__,
      oxelcheck.check(sys.argv[1])["problems"], len(oxelcheck.frame(sys.argv[1], "blocks").columns))' "$source/sample/run.dat")
  [ "$got" = "True $version $version 3 11" ] || fail "$how: the environment's module says: $got"
  [ -x "$venv/bin/oxelcheck" ] || fail "$how: no program $venv/bin/oxelcheck"
  (cd "$source" && "$venv/bin/oxelcheck" -f sample/run.dat) | cmp - "$source/sample/run.listing" ||
    fail "$how: the environment's program lists the sample otherwise"
  if [ "$hdf5" = ON ]; then
    rm -f "$work/run.h5"
    "$venv/bin/oxelcheck" --hdf5="$work/run.h5" -f "$source/sample/run.dat" ||
      fail "$how: the environment's program cannot write HDF5 (its module is not where it looks)"
    [ -s "$work/run.h5" ] || fail "$how: the environment's program wrote no HDF5 file"
    rm -f "$work/python.h5"
    (cd "$work" && "$venv/bin/python" -c 'import sys, oxelcheck; oxelcheck.write_hdf5(sys.argv[1], sys.argv[2])' \
      "$source/sample/run.dat" "$work/python.h5") ||
      fail "$how: the environment's module cannot write HDF5 (its writer is not beside it)"
    [ -s "$work/python.h5" ] || fail "$how: the environment's module wrote no HDF5 file"
  fi
  # The command and the module: the same usage text, the same status.
  local command module
  command=$("$venv/bin/oxelcheck-campaign" --help) || fail "$how: oxelcheck-campaign --help failed"
  module=$("$venv/bin/python" -m oxelcheck.campaign --help) || fail "$how: python -m oxelcheck.campaign --help failed"
  [ "$command" = "$module" ] || fail "$how: oxelcheck-campaign --help says otherwise than python -m oxelcheck.campaign"
  case $command in
    "usage: oxelcheck-campaign "*) ;;
    *) fail "$how: oxelcheck-campaign --help says: $command" ;;
  esac
  # And a real run, where the campaign's cluster is here.
  if "$venv/bin/python" -c 'import distributed' 2>/dev/null; then
    local verdict status=0
    verdict=$(cd "$source" && "$venv/bin/oxelcheck-campaign" --workers 1 sample/run.dat 2>/dev/null) || status=$?
    [ "$status.$verdict" = "2.sample/run.dat: DAMAGED: 3 problems, 2 notes" ] ||
      fail "$how: oxelcheck-campaign on the sample ended $status and said: $verdict"
  fi
}

check_removed() {
  local how=$1 left
  "$venv/bin/pip" uninstall -y oxelcheck >"$work/uninstall.log" || { cat "$work/uninstall.log"; fail "$how: pip uninstall failed"; }
  left=$(installed)
  [ "$left" = "$before" ] || fail "$how: pip uninstall left: $left"
  ! "$venv/bin/python" -c 'import oxelcheck, sys; sys.exit(not oxelcheck.__file__.startswith(sys.prefix))' 2>/dev/null ||
    fail "$how: the environment still imports its oxelcheck after pip uninstall"
}

# The build asks the package index for cmake only where the system has none
# (an offline build from Debian's cmake is not refused for its lack).
asked() {
  (cd "$work/tree" && env PATH="$1" "$python" -c '
import sys
sys.path.insert(0, "python/backend")
import oxelcheck_backend
print("asked:", [r for r in oxelcheck_backend.get_requires_for_build_wheel() if r.startswith(("cmake", "pybind11"))])') |
    sed -n 's/^asked: //p'
}
got=$(asked "$PATH")
[ "$got" = "[]" ] || fail "the build asks the index for $got, which this system has"
mkdir "$work/no-cmake"
got=$(asked "$work/no-cmake")
[ "$got" = "['cmake>=3.20']" ] || fail "without cmake on PATH, the build asks the index for $got"
rm -rf "$work/tree/python/oxelcheck.egg-info"

"$venv/bin/pip" install --no-build-isolation "$work/tree" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install . failed"; }
check_installed "pip install ."
check_removed "pip install ."

if "$python" -c 'import build' 2>/dev/null; then
  (cd "$work/tree" && "$python" -m build --no-isolation --wheel --outdir "$work/wheels") >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "python3 -m build --no-isolation --wheel failed"; }
  wheels=("$work"/wheels/oxelcheck-"$version"-*.whl)
  [ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || fail "python3 -m build made no wheel oxelcheck-$version-*.whl"
  "$venv/bin/pip" install "${wheels[0]}" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install of the wheel failed"; }
  check_installed "the wheel"
  check_removed "the wheel"
else
  echo "python3 -m build is not here (Debian: apt-get install python3-build): the wheel is not tried"
fi
echo "pip install ., the wheel, and pip uninstall: ok"
