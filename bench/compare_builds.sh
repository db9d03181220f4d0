#!/bin/bash
# Two builds against each other, byte for byte: the command-line corpora
# (CSV, --bin, no-prob, filters, marks, positions, bad lines, standard
# input), the -f --debug grid build with its grid, debug and trace files,
# the log lines (without their time stamps), uploads through the web tool,
# and the Python package's values bit for bit (the six quantities, both
# classes combined, forced classes, the Monte Carlo).
#
# Both programs run on the same curve files and pages: the data folder of
# OLD_BUILD, copied into a private installation for each. Each case prints
# "same" or "DIFFERENT" with the first lines of the difference; the exit
# status is the number of cases that differ (at most 100).
#
#   bench/compare_builds.sh OLD_BUILD NEW_BUILD [ROWS]
set -u
old=$(realpath "$1")
new=$(realpath "$2")
rows=${3:-200000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d -p "${TMPDIR:-/tmp}")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; wait "$p" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -f 4194304  # 2 GiB per file: a program that ran away stops here
differ=0

for side in old new; do
  build=${!side}
  mkdir -p "$work/$side"
  cp "$build/albimass" "$work/$side/albimass"
  cp -r "$old/data" "$work/$side/data"
  rm -f "$work/$side"/data/*.grid "$work/$side"/data/*.debug "$work/$side"/data/*.trace \
    "$work/$side"/data/input.csv "$work/$side"/data/output.csv "$work/$side"/data/figure.html
done

# The log without time stamps, run-specific paths and times.
cleanlog() {
  sed -E -e 's/^[0-9-]+ [0-9:.]+ //' -e "s|$work/(old\|new)|INST|g" \
    -e 's/(at time|at) [0-9]+\.[0-9]+$/\1 T/' "$1"
}

# compare NAME FILE...: the files of both sides ($work/old/FILE, $work/new/FILE).
compare() {
  local name=$1 ok=1
  shift
  for f in "$@"; do
    if ! cmp -s "$work/old/$f" "$work/new/$f"; then
      ok=0
      echo "DIFFERENT $name: $f"
      diff <(head -c 200000 "$work/old/$f" | cat -v) <(head -c 200000 "$work/new/$f" | cat -v) |
        head -8 | sed 's/^/    /'
    fi
  done
  if [ $ok = 1 ]; then echo "same      $name"; else differ=$((differ + 1)); fi
}

# run NAME [OPTION...]: albimass -e with the options on both sides; the
# output (stdout or -o), the exit status and the log are compared.
run() {
  local name=$1
  shift
  for side in old new; do
    (cd "$work/$side" &&
      timeout 300 ./albimass -e -l "$work/$side/$name.rawlog" "$@" > "$work/$side/$name.out" 2> /dev/null
      echo $? > "$work/$side/$name.status")
    cleanlog "$work/$side/$name.rawlog" > "$work/$side/$name.log"
  done
  compare "$name" "$name.out" "$name.status" "$name.log"
}

# ---- corpora ------------------------------------------------------------------
"$here/makecsv.sh" "$rows" > "$work/in.csv"
awk -F';' 'NR > 1 { print $1 "\t" $2 "\t" $3 }' "$work/in.csv" | tr . , > "$work/tabs.csv"
awk 'NR == 1 || NR % 7 != 3' "$work/in.csv" > "$work/holes.csv"
{ head -n 50001 "$work/in.csv"; echo "0.1;oops;0.9;bad"; tail -n +50002 "$work/in.csv"; } \
  > "$work/bad.csv"
{ head -n 1001 "$work/in.csv"; echo "0.1;12.0"; } > "$work/short.csv"
printf 'bprp;gabs;prob\n0.1;12.5;0.9\n\n0;12;0.9\n;12;0.9\n0.2;nan;0.9\n0.3;12;nan\n0.3;12;\n-0.2;11;0.5\n' \
  > "$work/edges.csv"
for side in old new; do cp "$work"/*.csv "$work/$side/"; done

# ---- the grid build: -f --debug, its files and its log -----------------------
run gridbuild -f --debug --header in.csv
compare "grid files" data/DA.grid data/DB.grid data/DA.debug data/DB.debug \
  data/bigindexDA.trace data/bigindexDB.trace

# ---- command line -------------------------------------------------------------
run csv --header in.csv
run csv-file --header in.csv -o out.csv
compare "csv -o" out.csv
run bin --header --bin -o out.bin in.csv
compare "bin -o" out.bin
run noprob --header --no-prob in.csv
run noprob-bin --header --no-prob --bin -o noprob.bin in.csv
compare "noprob bin -o" noprob.bin
run filters --header --min-bprp -0.1 --max-bprp 0.5 --min-gabs 11 --max-gabs 14 in.csv
run marks --separator '\t' --decimal , --bprp 0 --gabs 1 --prob 2 tabs.csv
run marks-noprob --separator '\t' --decimal , --bprp 0 --gabs 1 --no-prob tabs.csv
run positions --bprp 0 --gabs 1 --prob 2 holes.csv
run badline --header bad.csv
run shortline --header short.csv
run missingcolumn --header --prob pwd in.csv
run edges --header edges.csv
run grid60 --header -g 60 in.csv
for side in old new; do
  (cd "$work/$side" && timeout 300 ./albimass -e --header < in.csv > stdin.out 2> stdin.err
    echo $? > stdin.status)
done
compare stdin stdin.out stdin.status

# ---- uploads through the web tool ---------------------------------------------
freeport() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
declare -A port token
for side in old new; do
  port[$side]=$(freeport)
  (cd "$work/$side" && exec env BROWSER=true ./albimass -l "$work/$side/web.log" \
    --tcpport "${port[$side]}" 2> "$work/$side/web.err") &
  pids+=($!)
done
for side in old new; do
  p=${port[$side]}
  for _ in $(seq 300); do
    # A build with an access token says its address with the token on standard error.
    token[$side]=$(sed -n "s|^albimass web tool: http://127.0.0.1:$p/\([0-9a-f]*/\)\{0,1\}?token=\([0-9a-f]*\)$|\2|p" \
      "$work/$side/web.err")
    curl -sf -o /dev/null "http://127.0.0.1:$p/?token=${token[$side]}" && break
    sleep 0.1
  done
done
# upload NAME FILE [FIELD=VALUE...]: the default form with the changes.
upload() {
  local name=$1 file=$2
  shift 2
  for side in old new; do
    local p=${port[$side]} t=${token[$side]}
    local fields=(-F "separator=;" -F "decimal=." -F "header=on" -F "bprp=bprp" -F "gabs=gabs"
      -F "prob=prob")
    for change in "$@"; do fields+=(-F "$change"); done
    curl -s -o "$work/$side/$name.body" -w '%{http_code}\n' -b "albimass-$p=$t" \
      -H "Origin: http://127.0.0.1:$p" "${fields[@]}" -F "myfile=@$work/$file" \
      "http://127.0.0.1:$p/upload?token=$t" > "$work/$side/$name.code"
  done
  compare "upload $name" "$name.body" "$name.code"
}
upload default in.csv
upload noprob in.csv "no-prob=on"
upload marks tabs.csv 'separator=\t' "decimal=," "header=" "bprp=0" "gabs=1" "prob=2"
upload small edges.csv
upload badline bad.csv
upload missingcolumn in.csv "prob=pwd"
# The diagram page of the last good upload (the edges file: a few samples).
upload forfigure edges.csv
for side in old new; do
  p=${port[$side]} t=${token[$side]}
  curl -s -b "albimass-$p=$t" -o "$work/$side/figure.body" "http://127.0.0.1:$p/showdata?token=$t"
done
compare "diagram page" figure.body

# ---- Python values, bit for bit ------------------------------------------------
cat > "$work/values.py" << 'EOF'
import sys
import numpy as np
import albimass

folder, out = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(5)
n = 20000
bprp = rng.uniform(-0.6, 1.6, n)
gabs = rng.uniform(9.5, 16.5, n)
prob = rng.uniform(0.0, 1.0, n)
prob[::97] = np.nan
prob[::101] = 0.5
model = albimass.Model(folder)
results = {}
def keep(tag, result):
    for key, value in result.items():
        results[f"{tag}.{key}"] = np.asarray(value, dtype=np.float64)
keep("prob", model.estimate(bprp, gabs, prob))
keep("both", model.estimate(bprp, gabs))
keep("DA", model.estimate(bprp, gabs, atmosphere="DA"))
keep("DB", model.estimate(bprp, gabs, atmosphere="DB"))
m = 300
keep("sample", model.sample(bprp[:m], gabs[:m] + 5.0, np.full(m, 10.0), prob[:m],
                            bp_rp_err=np.full(m, 0.02), g_err=np.full(m, 0.01),
                            parallax_err=np.full(m, 0.3), draws=200, seed=3))
keep("sampleboth", model.sample(bprp[:m], gabs[:m] + 5.0, np.full(m, 10.0),
                                bp_rp_err=np.full(m, 0.02), g_err=np.full(m, 0.01),
                                parallax_err=np.full(m, 0.3), draws=200, seed=3))
np.savez(out, **results)
EOF
cat > "$work/samevalues.py" << 'EOF'
import sys
import numpy as np
a, b = np.load(sys.argv[1]), np.load(sys.argv[2])
common = sorted(set(a.files) & set(b.files))
bad = [k for k in common
       if a[k].shape != b[k].shape or a[k].view(np.uint64).tobytes() != b[k].view(np.uint64).tobytes()]
print(f"    {len(common)} arrays in both ({len(set(a.files) ^ set(b.files))} in one only)")
for k in bad:
    print(f"    {k}: differs")
sys.exit(1 if bad or not common else 0)
EOF
pyok=1
for side in old new; do
  build=${!side}
  if [ ! -d "$build/python/albimass" ]; then pyok=0; continue; fi
  PYTHONPATH="$build/python" timeout 600 /usr/bin/python3 "$work/values.py" "$work/$side" \
    "$work/$side/values.npz" > "$work/$side/python.err" 2>&1 || pyok=0
done
if [ $pyok = 1 ] && /usr/bin/python3 "$work/samevalues.py" "$work/old/values.npz" \
  "$work/new/values.npz"; then
  echo "same      python values"
else
  echo "DIFFERENT python values (or a build without the package)"
  tail -n 3 "$work/old/python.err" "$work/new/python.err" 2> /dev/null | sed 's/^/    /'
  differ=$((differ + 1))
fi

echo "$differ case(s) differ"
exit $((differ > 100 ? 100 : differ))
