#!/bin/bash
# Inputs made to take the memory, through the command line and through the
# web upload, each under a bound of virtual memory (ulimit -v, default
# 4 GiB) so that a run that would grow without end stops at the bound:
#   - a FITS table whose text column claims TFORM1='1000000A' over 4096
#     rows, and one that claims '2000000000A', in a file of 8.6 KB;
#   - gzip of one line of 3 GB;
#   - a VOTable of elements nested 30 million deep (90 MB);
#   - `albimass -e --header < /dev/zero` (the command line only);
#   - a plain CSV file of 1000 rows, the reference.
# Each line gives the peak resident memory (KiB: the command line's maximum
# RSS, the server's VmHWM after the upload), the exit status or the
# answer's HTTP status, and the last line of the log. A private
# installation with 200x200 hand-made grids (no grid building).
#   bench/bench_inputs.sh [build-dir] [limit-KiB] [albimass to run instead]
# The third argument runs another build of the program (an older one, for a
# before-and-after figure) with the pages of build-dir.
set -eu
build=${1:-build}
limit=${2:-4194304}
program=${3:-$build/albimass}
py=/usr/bin/python3
. "$(dirname "$0")/benchkit.sh"
makeinstall "$program" "$build"
"$(dirname "$0")/makecsv.sh" 1000 > "$work/plain.csv"
"$(dirname "$0")/makecsv.sh" 1000 > "$inst/data/samples.csv"
ulimit -f 16777216  # 8 GiB per file

# FITS tables whose header claims rows far beyond the file's bytes.
$py - "$work" << 'EOF'
import sys
work = sys.argv[1]
def card(text):
    return text.ljust(80).encode()
def block(cards):
    data = b"".join(card(c) for c in cards) + card("END")
    return data + b" " * (-len(data) % 2880)
for name, width in [("claim1m.fits", 1000000), ("claim2g.fits", 2000000000)]:
    primary = block(["SIMPLE  =                    T", "BITPIX  =                    8",
                     "NAXIS   =                    0", "EXTEND  =                    T"])
    table = block(["XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                   "NAXIS   =                    2", "NAXIS1  = %20d" % (width + 24),
                   "NAXIS2  =                 4096", "PCOUNT  =                    0",
                   "GCOUNT  =                    1", "TFIELDS =                    4",
                   "TTYPE1  = 'name    '", "TFORM1  = '%dA'" % width,
                   "TTYPE2  = 'bprp    '", "TFORM2  = 'D       '",
                   "TTYPE3  = 'gabs    '", "TFORM3  = 'D       '",
                   "TTYPE4  = 'prob    '", "TFORM4  = 'D       '"])
    open(work + "/" + name, "wb").write(primary + table + b"x" * 2880)
# Elements nested 30 million deep.
with open(work + "/nested.xml", "wb") as f:
    f.write(b'<?xml version="1.0"?>\n<VOTABLE><RESOURCE><TABLE>')
    for k in range(30):
        f.write(b"<a>" * 1000000)
EOF
head -c 3000000000 /dev/zero | tr '\0' 7 | gzip -1 > "$work/oneline.gz"
ulimit -v "$limit"
echo "bound: ulimit -v $limit KiB; $(nproc) processors"

lastline() { tail -n 1 "$1" 2> /dev/null | sed -E 's/^[0-9-]+ [0-9:.]+ //' | cut -c 1-110; }

# cli NAME FILE: the command line on FILE ("-" reads /dev/zero).
cli() {
  local status=0 input=$2
  rm -f "$work/cli.log"
  if [ "$input" = - ]; then
    /usr/bin/time -f %M -o "$work/peak" "$exe" -e --header -l "$work/cli.log" -o /dev/null \
      < /dev/zero 2> /dev/null || status=$?
  else
    /usr/bin/time -f %M -o "$work/peak" "$exe" -e --header -l "$work/cli.log" -o /dev/null \
      "$input" 2> /dev/null || status=$?
  fi
  printf '%-36s %9s KiB  exit %-3s %s\n' "command line $1" "$(tail -n 1 "$work/peak")" "$status" \
    "$(lastline "$work/cli.log")"
}

# web NAME FILE: a fresh server, one upload of FILE.
web() {
  startserver
  local code
  code=$(upload "$2" "$work/answer" '%{http_code}' || echo none)
  local peak
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2> /dev/null || echo "(ended)")
  printf '%-36s %9s KiB  http %-3s %s\n' "upload $1" "$peak" "$code" "$(lastline "$work/server.log")"
  kill -TERM "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  pid=
}

cli plain "$work/plain.csv"
cli "FITS 1000000A" "$work/claim1m.fits"
cli "FITS 2000000000A" "$work/claim2g.fits"
cli "gzip of a 3 GB line" "$work/oneline.gz"
cli "nested VOTable" "$work/nested.xml"
cli "< /dev/zero" -
web plain "$work/plain.csv"
web "FITS 1000000A" "$work/claim1m.fits"
web "FITS 2000000000A" "$work/claim2g.fits"
web "gzip of a 3 GB line" "$work/oneline.gz"
web "nested VOTable" "$work/nested.xml"
