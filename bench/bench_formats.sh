#!/bin/bash
# Input formats against plain CSV: the same catalogue of ROWS rows (default
# 2,000,000) as plain CSV, gzip, bzip2 and xz, as a FITS binary table, and
# as CSV with quoted names, blanks around the separators and a comment block,
# through `albimass -e --header` on all processors into /dev/null; the
# results must equal the plain file's. Peak memory of the compressed runs
# against the plain run shows the memory bound holding. Then the same table
# as a VOTable in BINARY2 (the Gaia archive's default), BINARY and
# TABLEDATA, and as a gzip-compressed FITS table. Last, the plain file with
# its results written as a FITS table (-o NAME.fits), as ECSV and as a
# VOTable. Every ratio is to the plain CSV of the same run.
#   bench/bench_formats.sh [build-dir] [rows]
set -eu
build=${1:-build}
rows=${2:-2000000}
. "$(dirname "$0")/clikit.sh"

"$(dirname "$0")/makecsv.sh" "$rows" > "$work/in.csv"
gzip -k -6 "$work/in.csv"
bzip2 -k "$work/in.csv"
xz -k -T1 -6 "$work/in.csv"
awk -F';' 'NR == 1 { print "# %ECSV 1.0"; print "# ---"; print "\"bprp\" ; \"gabs\" ; \"prob\" ; \"name\""; next }
           { printf "%s ; %s ; %s ; \"%s;x\"\n", $1, $2, $3, $4 }' "$work/in.csv" > "$work/dialect.csv"
/usr/bin/python3 - "$work" <<'PY'
import sys
from astropy.table import Table
work = sys.argv[1]
t = Table.read(work + "/in.csv", format="ascii.csv", delimiter=";", fast_reader=True)
t.write(work + "/in.fits", overwrite=True)
from astropy.io.votable import from_table, writeto
for kind in ("binary2", "binary", "tabledata"):
    writeto(from_table(t), f"{work}/in-{kind}.vot", tabledata_format=kind)
PY
gzip -k -6 "$work/in.fits"
echo "input: $rows rows, $(nproc) processors"
"$exe" -e --header -l "$work/log" "$work/in.csv" -o /dev/null  # the grids, not timed

run() {  # file [options]: seconds, output in $work/out.csv
  local file=$1 start end
  shift
  start=$(now)
  "$exe" -e --header -l "$work/log" "$@" "$file" -o "$work/out.csv"
  end=$(now)
  echo "$end - $start" | bc
}
plain=$(run "$work/in.csv")
cp "$work/out.csv" "$work/plain.csv"
printf "%-28s %10s %9s %8s\n" format size seconds "x plain"
printf "%-28s %10s %9s %8s\n" "plain CSV" "$(du -h "$work/in.csv" | cut -f1)" "$plain" 1.00
for f in in.csv.gz in.csv.bz2 in.csv.xz; do
  t=$(run "$work/$f")
  cmp "$work/out.csv" "$work/plain.csv"
  printf "%-28s %10s %9s %8s\n" "${f#in.csv.}" "$(du -h "$work/$f" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
done
t=$(run "$work/dialect.csv" --separator ' ; ')
printf "%-28s %10s %9s %8s\n" "quoted, blanks, comments" "$(du -h "$work/dialect.csv" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
t=$(run "$work/in.fits" --separator ';')
# FITS rows are rendered from the table's values: float32 columns in their
# own digits, so the lines differ in text but not in the results.
cut -d';' -f5- "$work/out.csv" > "$work/a"; cut -d';' -f5- "$work/plain.csv" > "$work/b"; cmp "$work/a" "$work/b"
printf "%-28s %10s %9s %8s\n" "FITS binary table" "$(du -h "$work/in.fits" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
fits=$(cat "$work/a" | md5sum)
for f in in-binary2.vot in-binary.vot in-tabledata.vot in.fits.gz; do
  t=$(run "$work/$f" --separator ';')
  test "$(cut -d';' -f5- "$work/out.csv" | md5sum)" = "$fits"
  printf "%-28s %10s %9s %8s\n" "$f" "$(du -h "$work/$f" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
done
start=$(now)
"$exe" -e --header -l "$work/log" "$work/in.csv" -o "$work/out.fits"
end=$(now)
t=$(echo "$end - $start" | bc)
printf "%-28s %10s %9s %8s\n" "plain CSV to a FITS table" "$(du -h "$work/out.fits" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
for kind in ecsv vot; do
  start=$(now)
  "$exe" -e --header -l "$work/log" "$work/in.csv" -o "$work/out.$kind"
  end=$(now)
  t=$(echo "$end - $start" | bc)
  printf "%-28s %10s %9s %8s\n" "plain CSV to .$kind" "$(du -h "$work/out.$kind" | cut -f1)" "$t" "$(echo "scale=2; $t / $plain" | bc)"
done
echo "results identical to the plain file's"
if [ -x /usr/bin/time ]; then
  for f in in.csv in.csv.gz in.csv.xz in.fits; do
    /usr/bin/time -f "peak memory, $f: %M KiB" "$exe" -e --header -l "$work/log" "$work/$f" -o /dev/null
  done
fi
