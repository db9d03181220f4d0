#!/bin/bash
# Opening an installation: the command line's forced grid build (-f, both
# classes, mass and Teff) against a fresh Python open (both classes, all six
# quantities, in one build per class, as a process and inside Python after
# the import) and a cached Python open, on a
# private copy of the shipped curves. Medians of hyperfine's runs.
#   bench/bench_open.sh [build-dir] [grid]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
grid=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$here/../data/DA" "$here/../data/DB" "$work/data/"
cp "$build/albimass" "$work/albimass"
printf 'bprp;gabs;prob\n0.1;12.0;0.9\n' > "$work/one.csv"
export PYTHONPATH=$build/python
py=/usr/bin/python3
open="import albimass; albimass.Model('$work', grid=$grid)"
hyperfine -N --warmup 1 --runs 10 --export-json "$work/cli.json" \
  "$work/albimass -e --header -f -g $grid -l /dev/null -o /dev/null $work/one.csv" > /dev/null
hyperfine -N --warmup 1 --runs 10 --export-json "$work/fresh.json" \
  --prepare "sh -c 'rm -f $work/data/*.grid'" "$py -c \"$open\"" > /dev/null
hyperfine -N --warmup 1 --runs 10 --export-json "$work/cached.json" \
  "$py -c \"$open\"" > /dev/null
hyperfine -N --warmup 1 --runs 10 --export-json "$work/import.json" \
  "$py -c 'import albimass'" > /dev/null
# The open alone, timed inside Python after the import: ten fresh opens.
$py - "$work" "$grid" > "$work/inside.txt" <<'PY'
import glob, os, statistics, sys, time
import albimass
work, grid = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(10):
    for f in glob.glob(f"{work}/data/*.grid"):
        os.remove(f)
    start = time.perf_counter()
    albimass.Model(work, grid=grid)
    times.append(time.perf_counter() - start)
print(statistics.median(times))
PY
$py - "$work" "$grid" <<'PY'
import json, sys
work, grid = sys.argv[1], sys.argv[2]
inside = float(open(f"{work}/inside.txt").read())
median = {k: json.load(open(f"{work}/{k}.json"))["results"][0]["median"]
          for k in ("cli", "fresh", "cached", "import")}
print(f"grid {grid}: command line -f {median['cli']:.3f} s, fresh Python open "
      f"{median['fresh']:.3f} s ({median['fresh'] / median['cli']:.2f} x), cached Python open "
      f"{median['cached']:.3f} s, of which 'import albimass' {median['import']:.3f} s; "
      f"a fresh open inside Python {inside:.3f} s ({inside / median['cli']:.2f} x)")
PY
