#!/bin/sh
# A synthetic white-dwarf catalogue for the benchmarks: ROWS lines of
# bprp;gabs;prob;name along the cooling sequence, the same for every run.
#   bench/makecsv.sh ROWS > FILE
set -eu
awk -v n="$1" 'BEGIN {
  srand(42); print "bprp;gabs;prob;name";
  for (k = 0; k < n; k++) {
    t = rand(); bprp = -0.4 + 1.2 * t; gabs = 10.5 + 4.5 * t + 0.6 * (rand() - 0.5);
    printf "%.4f;%.4f;%.3f;star%d\n", bprp, gabs, (rand() < 0.85 ? 0.99 : 0.01), k
  }
}'
