#!/usr/bin/env bash
# The check's HTML page in a real browser: headless Chromium loads the
# sample's page, a damaged run's, and those of a run whose module stops and
# of one whose gain steps, and their DOM holds one spectrum and one
# occupancy map per present module and the findings table with the expected
# rows; the run over its time marks its findings; a screenshot of each is
# left in OUT_DIR to look at.
# Usage: html_browser_test.sh OXELCHECK OXELGEN SOURCE_DIR OUT_DIR
# Exits 77 (skipped) where Chromium is not installed.
set -euo pipefail
oxelcheck=$1 oxelgen=$2 source=$3 out=$4
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "skipped: Chromium is not installed (apt-get install chromium)"
  exit 77
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$oxelgen" demo "$work/demo.dat"
# A module that stops half-way, and one whose gain steps half-way: the run over its time.
"$oxelgen" run "$work/stopped.dat" 400 3 stops >/dev/null
"$oxelgen" run "$work/gain.dat" 400 3 gain >/dev/null

failures=0
expect() {  # what, got, expected
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: got $2, expected $3"
    failures=$((failures + 1))
  fi
}

# name, file, modules present, finding rows, exit status of the check
while read -r name file modules rows status; do
  page=$out/$name.html
  got=0
  (cd "$source" && "$oxelcheck" --check --html="$page" -f "$file" >/dev/null) || got=$?
  expect "$name: status" "$got" "$status"
  dom=$(timeout 120 "$browser" --headless --no-sandbox --disable-gpu --dump-dom "file://$page" 2>/dev/null)
  # An empty or cut file loads too: the verdict and the page's end must be in it.
  expect "$name: the page loads whole" "$(grep -c -e '<p class="verdict' -e '</main>' <<<"$dom")" 2
  expect "$name: spectra" "$(grep -o '<svg class="spectrum"' <<<"$dom" | wc -l)" "$modules"
  expect "$name: occupancy maps" "$(grep -o '<svg class="occupancy"' <<<"$dom" | wc -l)" "$modules"
  expect "$name: small spectra in the overview" "$(grep -o '<svg class="small-spectrum"' <<<"$dom" | wc -l)" "$modules"
  expect "$name: links to the modules" "$(grep -o 'href="#module-' <<<"$dom" | wc -l)" "$((2 * modules))"
  expect "$name: findings table" "$(grep -o '<table class="findings"' <<<"$dom" | wc -l)" 1
  expect "$name: finding rows" "$(grep -o '<tr class="place"' <<<"$dom" | wc -l)" "$rows"
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1200,3000 \
    --screenshot="$out/$name.png" "file://$page" >/dev/null 2>&1
  [ -s "$out/$name.png" ] || { echo "FAIL $name: no screenshot"; failures=$((failures + 1)); }
done <<EOF_CASES
sample sample/run.dat 3 5 2
demo $work/demo.dat 4 2 2
stopped $work/stopped.dat 10 1 2
gain $work/gain.dat 10 1 0
EOF_CASES

# The run over its time: each finding marked on the map, the gain's chart.
expect "stopped: marks on the map" "$(grep -o '<g class="finding" data-kind="module_stopped">' "$out/stopped.html" | wc -l)" 1
expect "stopped: gain charts" "$(grep -o '<svg class="gain"' "$out/stopped.html" | wc -l)" 0
expect "gain: marks on the map" "$(grep -o '<g class="finding" data-kind="gain_changed">' "$out/gain.html" | wc -l)" 1
expect "gain: gain charts" "$(grep -o '<svg class="gain" data-module="45"' "$out/gain.html" | wc -l)" 1

# The rows name the places and the command that lists each block.
grep -q '<tr class="place" data-kind="bad_item" id="finding-bad_item">.*<td class="n">77</td><td class="n">3001</td><td></td><td class="n">0x4c5dd8</td><td><code>oxelcheck --blocks 77 -f .* | sed -n 3022p</code>' \
  "$out/demo.html" || { echo "FAIL demo: the bad item's row"; failures=$((failures + 1)); }
# The SYNC100 step back names its module, and is ringed in module 5's chart.
grep -q '<tr class="place" data-kind="sync100_went_back" id="finding-sync100_went_back">.*<td class="n">41</td><td class="n">801</td><td class="n">5</td>' \
  "$out/demo.html" || { echo "FAIL demo: the SYNC100 row"; failures=$((failures + 1)); }
echo "html pages in a browser: $failures failed; screenshots in $out"
[ "$failures" = 0 ]
