#!/usr/bin/env bash
# The live status line on a 60-column terminal (a tmux pane): a followed
# run whose findings and alarm make the line longer than the terminal is
# wide redraws it in place, cut to the width, and leaves no line behind.
# Usage: live_status_terminal_test.sh OXELCHECK OXELGEN
set -euo pipefail
oxelcheck=$(realpath "$1") oxelgen=$(realpath "$2")
work=$(mktemp -d)
socket="oxelcheck-status-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
# Module 45 stops half-way: a problem, and an alarm.
"$oxelgen" run "$work/stops.dat" 200 3 stops >/dev/null

# Waits until `test` (a command) holds, for at most a minute; fails with `what` if it never does.
wait_for() {
  local what=$1; shift
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: never $what"
  exit 1
}
# The findings so far are drawn with the status a snapshot gives.
status_drawn() { [ "$(grep -o '1 problem, 0 notes' "$work/terminal.log" 2>/dev/null | wc -l)" -ge 5 ]; }
ended() { grep -q 'stops.dat: DAMAGED' "$work/report.txt" 2>/dev/null; }

tmux -L "$socket" -f /dev/null new-session -d -x 60 -y 24 \
  "cd '$work' && '$oxelcheck' --check --follow --every=0.2 -f stops.dat >report.txt; sleep 600"
tmux -L "$socket" pipe-pane -o "cat >>'$work/terminal.log'"
# Drawn five times with the status: the line has been redrawn over itself.
wait_for "the findings on the status line" status_drawn
screen=$(tmux -L "$socket" capture-pane -p)
lines=$(grep -c . <<<"$screen" || true)
failures=0
if [ "$lines" != 1 ]; then
  echo "FAIL: $lines lines on the terminal, expected the status line alone:"
  echo "$screen"
  failures=1
fi
line=$(grep -m 1 . <<<"$screen" || true)
case $line in
  "oxelcheck: following, 200 blocks so far, "*) ;;
  *) echo "FAIL: the status line is: $line"; failures=1 ;;
esac
if [ "${#line}" -gt 59 ]; then
  echo "FAIL: the status line is ${#line} characters on a 60-column terminal"
  failures=1
fi
tmux -L "$socket" send-keys C-c
wait_for "the report after an interrupt" ended
[ "$failures" = 0 ] && echo "the status line: one line of ${#line} characters"
exit "$failures"
