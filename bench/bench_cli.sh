#!/bin/bash
# Command-line throughput: a 1,000,000-row CSV (bprp;gabs;prob plus a text
# column) through `albimass -e --header` with the default 200x200 grids,
# against `cat input > /dev/null` as the floor; peak memory; start-up time
# with existing grids.
#   bench/bench_cli.sh [build-dir] [rows]
set -eu
build=${1:-build}
rows=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inst"
cp "$build/albimass" "$work/inst/"
cp -r "$build/data" "$work/inst/data"
exe="$work/inst/albimass"

"$(dirname "$0")/makecsv.sh" "$rows" > "$work/in.csv"
echo "input: $rows rows, $(du -h "$work/in.csv" | cut -f1)"

# Build the grids once (not timed here).
"$exe" -e --header -l "$work/log" "$work/in.csv" -o /dev/null
start=$(date +%s.%N); cat "$work/in.csv" > /dev/null; end=$(date +%s.%N)
floor=$(echo "$end - $start" | bc)
start=$(date +%s.%N); "$exe" -e --header -l "$work/log" "$work/in.csv" -o "$work/out.csv"; end=$(date +%s.%N)
run=$(echo "$end - $start" | bc)
echo "cat floor: ${floor}s"
echo "albimass -e: ${run}s, $(echo "$rows / $run" | bc) rows/s"
if [ -x /usr/bin/time ]; then
  for n in 100000 "$rows"; do
    head -n $((n + 1)) "$work/in.csv" > "$work/part.csv"
    /usr/bin/time -f "peak memory at $n rows: %M KiB" "$exe" -e --header -l "$work/log" "$work/part.csv" -o /dev/null
  done
fi
head -n 1 "$work/in.csv" > "$work/empty.csv"
if command -v hyperfine > /dev/null; then
  hyperfine -N --warmup 3 "$exe -e --header -l $work/log $work/empty.csv"
else
  start=$(date +%s.%N); "$exe" -e --header -l "$work/log" "$work/empty.csv"; end=$(date +%s.%N)
  echo "start-up with existing grids: $(echo "$end - $start" | bc)s"
fi
