#!/usr/bin/env bash
# stress_signal_litter.sh BUILD_DIR [TRIALS]: a check with an HDF5 file, a
# page and live pages, of a run read through a FIFO, ended by SIGTERM or
# SIGHUP at a random moment once the first page is out; counts the trials
# that leave a temporary file (".NAME.PID.XXXXXX") or end otherwise than by
# their own exit. A stress loop run by hand, not a test: it sleeps at random.
set -u
B=$(cd "$1" && pwd); N=${2:-50}
litter=0; bad=0
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
"$B/oxelgen" run "$work/run.dat" 300 3 >/dev/null
for i in $(seq 1 "$N"); do
  d="$work/t$i"; mkdir "$d"; mkfifo "$d/run.fifo"
  (cd "$d" && exec "$B/oxelcheck" --check --hdf5=out.h5 --html=page.html --every=0.2 -f run.fifo >/dev/null 2>err) &
  pid=$!
  exec 3>"$d/run.fifo"
  head -c $((200 * 65536)) "$work/run.dat" >&3
  for _ in $(seq 1 3000); do [ -e "$d/page.html" ] && break; sleep 0.01; done
  sleep "0.$((RANDOM % 5))$((RANDOM % 10))"
  if [ $((i % 2)) = 0 ]; then sig=TERM; else sig=HUP; fi
  kill -s $sig $pid
  exec 3>&-
  wait $pid; status=$?
  left=$(cd "$d" && ls -A | grep '^\.' || true)
  if [ -n "$left" ]; then litter=$((litter + 1)); echo "trial $i ($sig): left $left"; fi
  if [ $status -ge 128 ]; then bad=$((bad + 1)); echo "trial $i ($sig): status $status"; fi
done
echo "$N trials: $litter left a temporary file, $bad ended by the signal itself"
