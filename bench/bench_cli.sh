#!/bin/bash
# Command-line throughput: a CSV of ROWS rows (bprp;gabs;prob plus a text
# column, default 10,000,000) through `albimass -e --header` with the default
# 200x200 grids, file to file, on one processor, on two and on all of them;
# the I/O floor of the same run (reading the input, writing a file of the
# output's size on the same disk); peak memory at 1,000,000 and ROWS rows;
# start-up time with existing grids.
#   bench/bench_cli.sh [build-dir] [rows]
set -eu
build=${1:-build}
rows=${2:-10000000}
. "$(dirname "$0")/clikit.sh"

"$(dirname "$0")/makecsv.sh" "$rows" > "$work/in.csv"
echo "input: $rows rows, $(du -h "$work/in.csv" | cut -f1), $(nproc) processors"

# Build the grids once (not timed here).
"$exe" -e --header -l "$work/log" "$work/in.csv" -o /dev/null
# Each run writes a new file: rewriting a truncated one makes some file
# systems flush it at close, which is not the program's time.
run() {
  rm -f "$work/out.csv"
  local start end
  start=$(now)
  "$@" "$exe" -e --header -l "$work/log" "$work/in.csv" -o "$work/out.csv"
  end=$(now)
  echo "$end - $start" | bc
}
one=$(run taskset -c 0)
cp "$work/out.csv" "$work/one.csv"
two=$(run taskset -c 0,1)
cmp "$work/out.csv" "$work/one.csv"
all=$(run env)
cmp "$work/out.csv" "$work/one.csv"
size=$(stat -c %s "$work/out.csv")
rm -f "$work/floor.out"
start=$(now)
cat "$work/in.csv" > /dev/null
dd if=/dev/zero of="$work/floor.out" bs=1M count="$size" iflag=count_bytes status=none
end=$(now)
floor=$(echo "$end - $start" | bc)
rm -f "$work/floor.out"
echo "one processor: ${one}s, $(echo "$rows / $one" | bc) rows/s"
echo "two processors: ${two}s, $(echo "$rows / $two" | bc) rows/s, $(echo "scale=2; $one / $two" | bc)x"
echo "all processors: ${all}s, $(echo "$rows / $all" | bc) rows/s, $(echo "scale=2; $one / $all" | bc)x"
echo "I/O floor (read the input, write $size bytes): ${floor}s; all processors at $(echo "scale=2; $all / $floor" | bc)x the floor"
echo "outputs identical on every path"
if [ -x /usr/bin/time ]; then
  for n in 1000000 "$rows"; do
    head -n $((n + 1)) "$work/in.csv" > "$work/part.csv"
    /usr/bin/time -f "peak memory at $n rows: %M KiB" "$exe" -e --header -l "$work/log" "$work/part.csv" -o /dev/null
  done
  rm -f "$work/part.csv"
fi
head -n 1 "$work/in.csv" > "$work/empty.csv"
if command -v hyperfine > /dev/null; then
  hyperfine -N --warmup 3 "$exe -e --header -l $work/log $work/empty.csv"
else
  start=$(now); "$exe" -e --header -l "$work/log" "$work/empty.csv"; end=$(now)
  echo "start-up with existing grids: $(echo "$end - $start" | bc)s"
fi
