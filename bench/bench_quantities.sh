#!/bin/bash
# The result columns of --quantities against the default mass and Teff, on
# every processor and on one, and Python's estimate_table on the same stars
# (the table already read). Usage: bench/bench_quantities.sh [BUILD] [ROWS]
# (default build, 1000000 rows, the shipped curves at 200 nodes a side).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rows=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exe="$build/albimass"

/usr/bin/python3 - "$work/stars.csv" "$rows" <<'EOF'
import sys
import numpy as np
rng = np.random.default_rng(1)
n = int(sys.argv[2])
bprp = rng.uniform(-0.5, 1.2, n).round(4)
bprp[bprp == 0.0] = 0.001  # 0.0 is no colour on the command line
gabs = rng.uniform(9.5, 16.0, n).round(4)
prob = rng.uniform(0, 1, n).round(3)
ebv = rng.uniform(0, 0.1, n).round(3)
with open(sys.argv[1], "w") as f:
    f.write("bprp;gabs;prob;ebv\n")
    f.writelines(f"{a};{b};{c};{d}\n" for a, b, c, d in zip(bprp, gabs, prob, ebv))
EOF
"$exe" -e --header --quantities all --ebv ebv "$work/stars.csv" -o "$work/warm.csv" 2> /dev/null

best() {  # best() LABEL COMMAND...: the best of three wall times
  local label=$1 t best=
  shift
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time" -f %e "$@" > /dev/null 2> /dev/null
    t=$(tail -1 "$work/time")
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  awk -v l="$label" -v t="$best" -v n="$rows" 'BEGIN { printf "%-44s %6.2f s %10.0f stars/s\n", l, t, n / t }'
}

for cpus in "all" "0"; do
  pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  name=$([ "$cpus" = all ] && echo "$(nproc) processors" || echo "1 processor")
  best "default mass;Teff, $name" "${pin[@]}" "$exe" -e --header "$work/stars.csv" -o "$work/a.csv"
  best "--quantities all, $name" "${pin[@]}" "$exe" -e --header --quantities all \
    "$work/stars.csv" -o "$work/b.csv"
  best "--quantities all --ebv, $name" "${pin[@]}" "$exe" -e --header --quantities all \
    --ebv ebv "$work/stars.csv" -o "$work/c.csv"
done

PYTHONPATH="$build/python" /usr/bin/python3 - "$work/stars.csv" <<'EOF'
import logging, sys, time
import pandas as pd
import albimass
logging.disable(logging.WARNING)  # the warning of the stars without a value
table = pd.read_csv(sys.argv[1], sep=";")
model = albimass.Model()
for threads, name in ((None, "every processor"), (1, "1 thread")):
    best = min(
        (lambda s: (model.estimate_table(table, bp_rp="bprp", abs_g="gabs", prob="prob",
                                         ebv="ebv", threads=threads), time.time() - s)[1])(
            time.time()) for _ in range(3))
    print(f"{'Python estimate_table --ebv, ' + name:44s} {best:6.2f} s "
          f"{len(table) / best:10.0f} stars/s")
EOF
