#!/bin/bash
# VOTable parse time against the size of its largest token: a table of 1000
# rows behind one comment of 20, 60 and 120 MB, behind one attribute of
# 40 MB, and, for the rate of ordinary input, a table of as many bytes in
# rows. Each through `albimass -e` into /dev/null: seconds, peak memory
# (KiB), exit status and the last log line.
#   bench/bench_votable.sh [build-dir] [sizes in MB, default "20 60 120"]
set -eu
build=${1:-build}
sizes=${2:-20 60 120}
. "$(dirname "$0")/clikit.sh"
py=/usr/bin/python3
ulimit -v 8388608  # 8 GiB: a run that grows without end stops here

# votable FILE KIND MB: a table of 1000 rows behind a comment or an
# attribute of MB megabytes, or (rows) a table of about MB megabytes of rows.
votable() {
  $py - "$@" << 'EOF'
import sys
file, kind, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = mb * 1000000
row = "<TR><TD>%.4f</TD><TD>%.4f</TD><TD>0.9</TD></TR>\n"
with open(file, "w") as f:
    f.write('<?xml version="1.0"?>\n<VOTABLE version="1.4">\n')
    if kind == "comment":
        f.write("<!--" + "c" * size + "-->\n")
    attribute = ' note="' + "a" * size + '"' if kind == "attribute" else ""
    f.write('<RESOURCE><TABLE%s>\n<FIELD name="bprp" datatype="double"/>\n' % attribute)
    f.write('<FIELD name="gabs" datatype="double"/>\n<FIELD name="prob" datatype="double"/>\n')
    f.write("<DATA><TABLEDATA>\n")
    rows = 1000 if kind != "rows" else size // len(row % (0.1234, 12.3456))
    for k in range(rows):
        f.write(row % (-0.5 + 0.001 * (k % 1000), 10.5 + 0.002 * (k % 2000)))
    f.write("</TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>\n")
EOF
}

"$exe" -e --header -l "$work/log" "$(dirname "$0")/../data/samples.csv" -o /dev/null 2> /dev/null ||
  true  # the grids, not timed
run() {  # NAME FILE
  local status=0 start end
  start=$(now)
  /usr/bin/time -f %M -o "$work/peak" "$exe" -e -l "$work/log" "$2" -o /dev/null 2> /dev/null ||
    status=$?
  end=$(now)
  printf '%-22s %8.2f s %9s KiB  exit %s  %s\n' "$1" "$(echo "$end - $start" | bc)" \
    "$(tail -n 1 "$work/peak")" "$status" \
    "$(tail -n 1 "$work/log" | sed -E 's/^[0-9-]+ [0-9:.]+ //' | cut -c 1-90)"
}
for mb in $sizes; do
  votable "$work/t.xml" comment "$mb"
  run "comment of $mb MB" "$work/t.xml"
  votable "$work/t.xml" rows "$mb"
  run "rows of $mb MB" "$work/t.xml"
done
votable "$work/t.xml" attribute 40
run "attribute of 40 MB" "$work/t.xml"
rm -f "$work/t.xml"
