#!/bin/bash
# Web tool under load, on 127.0.0.1 with a private installation and 200x200
# hand-made grids (no grid building):
#   1. an upload of a 1,000,000-row CSV against `albimass -e` on the same
#      file (five of each in turns, the best of each; the goal is a ratio
#      under 1.2), results compared, and the sample loop's share of the
#      upload;
#   2. peak memory (VmHWM) of a fresh server during a 500 MB upload (goal:
#      under 80 MB);
#   3. wrk on the start page from 64 connections for 10 s (goal: no errors).
#   bench/bench_web.sh [build-dir] [rows] [big-upload-MB]
set -eu
build=${1:-build}
rows=${2:-1000000}
bigmb=${3:-500}
. "$(dirname "$0")/benchkit.sh"
makeinstall "$build/albimass" "$build"
"$(dirname "$0")/makecsv.sh" "$rows" > "$work/in.csv"
cp "$work/in.csv" "$inst/data/samples.csv"
echo "input: $rows rows, $(du -h "$work/in.csv" | cut -f1)"

stopserver() {
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "server ended with status $status"; exit 1; }
}
best() { sort -g | head -n 1; }

# 1. upload against the command line, in turns. Each run replaces 60 MB of
# results, whose old blocks the file system frees after the run has ended;
# a pause before each run lets that work end, so that neither pays for the
# other's.
startserver -p
for k in 1 2 3 4 5; do
  sleep 1
  start=$(date +%s.%N)
  "$exe" -e --header -l "$work/cli.log" -o "$work/cli.csv" "$work/in.csv"
  end=$(date +%s.%N)
  echo "$end - $start" | bc >> "$work/cli.times"
  sleep 1
  upload "$work/in.csv" "$work/web.csv" "%{time_total}" >> "$work/web.times"
  echo >> "$work/web.times"
done
best < "$work/cli.times" > "$work/cli.time"
best < "$work/web.times" > "$work/web.time"
cmp -s "$work/cli.csv" "$work/web.csv" || { echo "upload results differ from albimass -e"; exit 1; }
cli=$(cat "$work/cli.time")
web=$(cat "$work/web.time")
echo "albimass -e: ${cli}s; upload: ${web}s; ratio $(echo "scale=2; $web / $cli" | bc) (goal < 1.2)"
# The sample loop's share of an upload; the rest is HTTP, storing and sending files.
loop=$(grep -o 'computing samples duration = [0-9.]*' "$work/server.log" | awk '{print $NF}' | sort -g | head -n 1)
echo "sample loop inside the upload: ${loop}s (best of 5)"

# 3. the start page under wrk (before the big upload fills the disk cache)
if command -v wrk > /dev/null; then
  wrk -t4 -c64 -d10s -H "Cookie: $cookie" "http://127.0.0.1:$port/" > "$work/wrk.txt"
  grep -E "Requests/sec|Socket errors|Non-2xx|requests in" "$work/wrk.txt"
  grep -qE "Socket errors|Non-2xx" "$work/wrk.txt" && echo "wrk: errors (see above)" || echo "wrk: no errors"
fi
stopserver

# 2. peak memory of a fresh server during a big upload
big="$work/big.csv"
head -n 1 "$work/in.csv" > "$big"
while [ "$(stat -c %s "$big")" -lt $((bigmb * 1024 * 1024)) ]; do tail -n +2 "$work/in.csv" >> "$big"; done
startserver -p
before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
took=$(upload "$big" "$work/big.out" "%{time_total}")
after=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "upload of $(du -h "$big" | cut -f1): ${took}s; server peak memory ${after} KiB" \
     "(${before} KiB before the upload; goal < 81920 KiB)"
[ "$(stat -c %s "$work/big.out")" -gt 0 ] || { echo "no results for the big upload"; exit 1; }
stopserver
