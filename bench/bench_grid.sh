#!/bin/bash
# Grid building: a forced open of an installation (both classes built and
# ready to serve, as the command line's -f) at sizes 200, 600 and 1000 with
# 1, 8 and all worker threads: wall and CPU time, CPU per node, peak memory,
# and the speed-up and parallel efficiency against one worker measured in
# the same run; then the cost of one nearest query.
#   bench/bench_grid.sh [build-dir] [curves-dir] [sizes]
# The curves default to the installation's data/DA and data/DB; without
# them, dense stand-in tracks from bench/makecurves.py are used. The sizes
# default to "200 600 1000". Run it on an otherwise idle machine: other
# work on the processors shows as lost efficiency.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
curves=${2:-$here/../data}
sizes=${3:-200 600 1000}
cmake --build "$build" --target bench_grid -j4 > /dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! ls "$curves"/DA/*.dat > /dev/null 2>&1; then
  echo "no curve files in $curves/DA: using stand-in tracks"
  python3 "$here/makecurves.py" "$work/curves"
  curves=$work/curves
fi
all=$(nproc)
for n in $sizes; do
  for w in 1 8 "$all"; do
    "$build/bench_grid" "$curves" open "$n" "$w" | tee -a "$work/runs"
  done
  awk -v n="$n" '$2 == n {
      w = $4 + 0; wall[w] = $6
      if (w == 1) one = $6
    } END {
      for (w in wall) if (w > 1)
        printf "grid %d: speed-up on %d workers %.2f, parallel efficiency %.0f %%\n",
               n, w, one / wall[w], 100 * one / wall[w] / w
    }' "$work/runs"
done
"$build/bench_grid" "$curves" query
