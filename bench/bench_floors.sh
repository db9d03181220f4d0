#!/bin/bash
# Every path against its floor or its peer, measured in one run, one line a
# path, each a ratio of two times taken here (the best of RUNS runs each):
#   FITS, VOTable TABLEDATA and BINARY2 input against the same table as
#   plain CSV; FITS output against CSV output; bzip2 input against gzip input
#   and against bzcat (and lbzip2 -dc when installed); the grid build's
#   parallel efficiency at 200 and 600 (an open forcing both classes, one
#   worker against all); Python estimate, six quantities, all threads against
#   one; the diagram page asked for by 20 clients at once against one; an
#   upload of WEBMB MB against `albimass -e` on the same file; the plain CSV
#   path against its floor, a cat of the input plus a dd of as many bytes as
#   its output.
#   bench/bench_floors.sh BUILD-DIR
# Sizes: ROWS (default 1,000,000) rows for the command-line paths and
# Python, WEBMB (default 50) for the upload, GRIDS (default "200 600").
# Files written are bounded (ulimit -f); the scratch folder goes at exit.
set -eu
build=$(realpath "${1:?usage: bench/bench_floors.sh BUILD-DIR}")
rows=${ROWS:-1000000}
webmb=${WEBMB:-50}
grids=${GRIDS:-200 600}
runs=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
ulimit -f $((4 * 1024 * 1024))  # 4 GiB a file

. "$here/clikit.sh"
cwork=$work
cexe=$exe
. "$here/benchkit.sh"
trap 'benchcleanup; rm -rf "$cwork"' EXIT

best() { sort -g | head -n 1 | xargs printf "%.3f\n"; }
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
# timed COMMAND...: the best of $runs wall times of COMMAND, in seconds.
timed() {
  local k start end
  for k in $(seq "$runs"); do
    start=$(now)
    "$@"
    end=$(now)
    echo "$end - $start" | bc
  done | best
}
line() { printf "%-44s %s\n" "$1" "$2"; }
cli() { rm -f "$cwork/out.$2"; "$cexe" -e --header -l "$cwork/log" "$1" -o "$cwork/out.$2"; }

echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); $rows rows, best of $runs"
"$here/makecsv.sh" "$rows" > "$cwork/in.csv"
gzip -k -6 "$cwork/in.csv"
bzip2 -k "$cwork/in.csv"
/usr/bin/python3 - "$cwork" <<'PY'
import sys
from astropy.table import Table
from astropy.io.votable import from_table, writeto
work = sys.argv[1]
t = Table.read(work + "/in.csv", format="ascii.csv", delimiter=";", fast_reader=True)
t.write(work + "/in.fits", overwrite=True)
v = from_table(t)
writeto(v, work + "/in.vot", tabledata_format="tabledata")
writeto(v, work + "/in.b2.vot", tabledata_format="binary2")
PY
cli "$cwork/in.csv" csv  # the grids, not timed

plain=$(timed cli "$cwork/in.csv" csv)
cp "$cwork/out.csv" "$cwork/plain.csv"
same() {  # the results columns (fifth on) against the plain run's
  cut -d';' -f5- "$cwork/out.csv" > "$cwork/a"
  cut -d';' -f5- "$cwork/plain.csv" > "$cwork/b"
  cmp -s "$cwork/a" "$cwork/b" && echo "same results" || echo "RESULTS DIFFER"
}
for f in in.fits:FITS in.vot:"VOTable TABLEDATA" in.b2.vot:"VOTable BINARY2"; do
  t=$(timed cli "$cwork/${f%%:*}" csv)
  line "${f#*:} input vs plain CSV:" "$(ratio "$t" "$plain")x (${t} s vs ${plain} s; $(same))"
done
t=$(timed cli "$cwork/in.csv" fits)
line "FITS output vs CSV output:" "$(ratio "$t" "$plain")x (${t} s vs ${plain} s)"

gz=$(timed cli "$cwork/in.csv.gz" csv)
bz=$(timed cli "$cwork/in.csv.bz2" csv)
cmp -s "$cwork/out.csv" "$cwork/plain.csv" || echo "bzip2 results differ"
bzc=$(timed sh -c "bzcat '$cwork/in.csv.bz2' > /dev/null")
text="$(ratio "$bz" "$gz")x gzip input (${bz} s vs ${gz} s); $(ratio "$bz" "$bzc")x bzcat (${bzc} s)"
if command -v lbzip2 > /dev/null; then
  lbz=$(timed sh -c "lbzip2 -dc '$cwork/in.csv.bz2' > /dev/null")
  text="$text; $(ratio "$bz" "$lbz")x lbzip2 -dc (${lbz} s)"
else
  text="$text; no lbzip2"
fi
line "bzip2 input:" "$text"

# The plain path's floor: reading the input and writing its output's bytes.
size=$(stat -c %s "$cwork/plain.csv")
floor() {
  rm -f "$cwork/floor.out"
  cat "$cwork/in.csv" > /dev/null
  dd if=/dev/zero of="$cwork/floor.out" bs=1M count="$size" iflag=count_bytes status=none
}
fl=$(timed floor)
rm -f "$cwork/floor.out"
line "plain CSV vs its floor (cat + dd):" "$(ratio "$plain" "$fl")x (${plain} s vs ${fl} s, $size bytes out)"

# Grid builds: an open forcing both classes, one worker against all.
cmake --build "$build" --target bench_grid -j4 > /dev/null
all=$(nproc)
for n in $grids; do
  one=$("$build/bench_grid" "$here/../data" open "$n" 1 | sed -n 's/.*wall \([0-9.]*\) s.*/\1/p')
  par=$("$build/bench_grid" "$here/../data" open "$n" "$all" | sed -n 's/.*wall \([0-9.]*\) s.*/\1/p')
  eff=$(echo "scale=1; 100 * $one / $par / $all" | bc)
  line "grid build ${n}x${n}, $all workers:" "${eff} % parallel efficiency ($(ratio "$one" "$par")x one worker: ${par} s vs ${one} s)"
done

# Python estimate, six quantities: all threads against one.
PYTHONPATH="$build/python" /usr/bin/python3 "$here/bench_python.py" --stars "$rows" --estimate-only > "$cwork/py.txt"
p1=$(sed -n 's/^estimate six quantities, 1 thread: .* s, \([0-9.]*\) million.*/\1/p' "$cwork/py.txt")
pn=$(sed -n "s/^estimate six quantities, $all threads: .* s, \([0-9.]*\) million.*/\1/p" "$cwork/py.txt")
line "Python estimate, six quantities:" "$pn M stars/s on $all threads, $p1 M/s on one: $(ratio "$pn" "$p1")x"

# The web tool: an install with hand-made 200x200 grids and the curves.
makeinstall "$build/albimass" "$build"
cp -r "$build/data/DA" "$build/data/DB" "$inst/data/"
startserver -p
"$here/makecsv.sh" 20000 > "$work/page.csv"
upload "$work/page.csv" /dev/null "" > /dev/null
view() { curl -s -b "$cookie" -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$port/showdata"; }
for k in 1 2 3 4 5; do view; done | sort -g | sed -n 3p > "$work/one.p50"
views=()
for k in $(seq 20); do view > "$work/view.$k" & views+=($!); done
wait "${views[@]}"
p20=$(cat "$work"/view.* | sort -g | sed -n 10p)
p1=$(cat "$work/one.p50")
line "diagram page, 20 views at once:" "p50 $(ratio "$p20" "$p1")x one view (${p20} s vs ${p1} s, 20,000 samples)"

# An upload of WEBMB MB against the command line on the same file.
"$here/makecsv.sh" $((webmb * 1024 * 1024 / 32)) > "$work/web.csv"
cmdline() { rm -f "$work/cli.out"; "$exe" -e --header -l "$work/cli.log" -o "$work/cli.out" "$work/web.csv"; }
cmdline
wcli=$(timed cmdline)
wweb=$(for k in $(seq "$runs"); do upload "$work/web.csv" "$work/web.out" "%{time_total}\n"; done | best)
cmp -s "$work/cli.out" "$work/web.out" || echo "upload results differ from albimass -e"
line "web upload of $(du -m "$work/web.csv" | cut -f1) MB vs the command line:" "$(ratio "$wweb" "$wcli")x (${wweb} s vs ${wcli} s)"
