#!/bin/sh
# Fuzzes every target in fuzz/ (or the ones named) for MINUTES minutes
# (default 10), all at once, one process each, then merges the inputs that
# reach new code into the committed corpora fuzz/corpus/<name>/.
#
#   bench/fuzz.sh [MINUTES [TARGET...]]
#
# Builds build-fuzz/ with clang++-14 (scripts/setup --fuzz installs it). New
# inputs, findings (crash-*, leak-*, timeout-*, oom-*) and the logs go to
# build-fuzz/runs/<name>/; a finding is reproduced with
# build-fuzz/<name>_fuzz FILE and, once fixed, copied into the corpus.
set -eu
cd "$(dirname "$0")/.."
minutes=${1:-10}
[ $# -gt 0 ] && shift
targets=${*:-options reader curves grid upload}
seconds=$((minutes * 60))

CXX=clang++-14 cmake -B build-fuzz -S . -DCMAKE_BUILD_TYPE=Release -DALBIMASS_FUZZ=ON \
  -DALBIMASS_QT=OFF >/dev/null
cmake --build build-fuzz -j8 --target fuzzers

# Small inputs keep the committed corpora small; curve files need room for
# the hundred points before a curve's reddest one.
maxlen() {
  case "$1" in
    curves) echo 32768 ;;
    options) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

for t in $targets; do
  runs=build-fuzz/runs/$t
  rm -rf "$runs"
  mkdir -p "$runs/new"
  # the scratch folder first: new inputs go there, the corpus only seeds
  build-fuzz/${t}_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(maxlen "$t")" -print_final_stats=1 -artifact_prefix="$runs/" \
    "$runs/new" "fuzz/corpus/$t" >"$runs/log" 2>&1 &
done
wait || true

status=0
for t in $targets; do
  runs=build-fuzz/runs/$t
  before=$(ls "fuzz/corpus/$t" | wc -l)
  # A greedy set cover over edges, not hit counts, keeps the corpora to a few
  # dozen files.
  build-fuzz/${t}_fuzz -set_cover_merge=1 -use_counters=0 -max_len="$(maxlen "$t")" \
    "fuzz/corpus/$t" "$runs/new" >"$runs/merge.log" 2>&1 || true
  after=$(ls "fuzz/corpus/$t" | wc -l)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$runs/log" | tail -n 1)
  cover=$(grep 'DONE' "$runs/log" | tail -n 1 | sed 's/^#\([0-9]*\)[[:space:]]*DONE[[:space:]]*/\1 runs, /')
  findings=$(ls "$runs" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
  echo "$t: ${rate:-?} execs/s, $cover; corpus $before -> $after files"
  if [ -n "$findings" ]; then
    status=1
    for f in $findings; do echo "  finding: $runs/$f"; done
  fi
done
exit $status
