#!/bin/bash
# First visit of the diagram page of the web tool in a fresh headless
# Chromium (new profile, nothing cached), against albimass in web mode on
# 127.0.0.1 with a private installation: the shipped curves, 200x200
# hand-made grids (no grid building) and an uploaded catalogue.
# The same page is then loaded from a plain static server, which leaves out
# the web tool's own answer time. Each load prints its times; the last lines
# give the ranges (goal: under 2 s). Before them, the time of 20 views at
# once against one view, and the server's memory around them.
#   bench/bench_page.sh [build-dir] [loads] [samples]
set -eu
build=$(realpath "${1:-build}")
loads=${2:-5}
samples=${3:-20000}
source=$(realpath "$(dirname "$0")/..")
chromium=$(command -v chromium || command -v chromium-browser) || { echo "no chromium on PATH"; exit 1; }
[ -d "$source/node_modules/playwright-core" ] || { echo "no playwright-core: run npm ci"; exit 1; }
. "$source/bench/benchkit.sh"
makeinstall "$build/albimass" "$build"
cp -r "$build/data/DA" "$build/data/DB" "$inst/data/"  # the shipped curves, drawn on the page
"$source/bench/makecsv.sh" "$samples" > "$work/in.csv"
echo "plotly.min.js: $(stat -c %s "$inst/data/plotly.min.js") bytes ($(head -c 300 "$inst/data/plotly.min.js" | grep -o 'plotly.js[^*]*v[0-9.]*' | head -n 1))"

# pageloads URL NAME LABEL: $loads fresh loads of URL, their lines kept in $work/NAME.
pageloads() {
  for k in $(seq "$loads"); do
    line=$(node "$source/bench/pageload.js" "$1" "$source/node_modules" "$chromium")
    echo "$3 $k: $line"
    case "$line" in *'"errors":[]'*) ;; *) echo "the page did not draw cleanly"; exit 1 ;; esac
    echo "$line" >> "$work/$2"
  done
}

startserver
upload "$work/in.csv" /dev/null "" > /dev/null

# The server's own share: the page as curl and as Chromium ask for it (the
# latter accepts compressed answers).
for enc in identity "gzip, deflate, br, zstd"; do
  curl -s -b "$cookie" -o /dev/null -H "Accept-Encoding: $enc" -w "server: /showdata (Accept-Encoding: $enc) answered in %{time_total} s, %{size_download} bytes\n" \
    "http://127.0.0.1:$port/showdata"
done

# Twenty views of the page at once against one view alone, each set just
# after an upload (so the first view draws), with the server's resident
# memory: idle after an upload before any view, before the 20 views, its peak during the views (sampled every
# 10 ms) and a second after them.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
view() { curl -s -b "$cookie" -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/showdata"; }
upload "$work/in.csv" /dev/null "" > /dev/null
sleep 1
idle=$(rss)
one=$(view)
upload "$work/in.csv" /dev/null "" > /dev/null
sleep 1
before=$(rss)
(peak=0; while [ ! -e "$work/viewsdone" ]; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" > "$work/peak"; sleep 0.01; done) &
sampler=$!
views=()
for k in $(seq 20); do view >> "$work/many" & views+=($!); done
wait "${views[@]}"
touch "$work/viewsdone"
wait "$sampler"
sleep 1
after=$(rss)
p50=$(sort -g "$work/many" | sed -n '10p;11p' | awk '{ s += $1 } END { printf "%.4f", s / 2 }')
echo "one view alone: $one s; 20 views at once: p50 $p50 s, $(awk -v a="$p50" -v b="$one" 'BEGIN { printf "%.1f", a / b }')x one view (goal: within 4x)"
echo "server memory: idle $((idle / 1024)) MB (before any view), $((before / 1024)) MB before the 20 views, peak during the 20 views $(($(cat "$work/peak") / 1024)) MB, a second after them $((after / 1024)) MB"
pageloads "http://127.0.0.1:$port/showdata?token=$token" loads load
# The same page from a plain static server beside its script, without the
# web tool's own answer times.
mkdir -p "$work/site/page"
curl -s -b "$cookie" -o "$work/site/figure.html" "http://127.0.0.1:$port/showdata"
cp "$inst/data/plotly.min.js" "$inst/data/icon.png" "$work/site/page/"
kill -TERM "$pid"
wait "$pid" || true
sport=$(freeport)
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$sport" > /dev/null 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$sport/figure.html"; do sleep 0.1; done
pageloads "http://127.0.0.1:$sport/figure.html" static "static load"
range() { grep -o "\"$2\":[0-9]*" "$work/$1" | cut -d: -f2 | sort -n | sed -n '1p;$p' | paste -sd- | sed 's/$/ ms/'; }
echo "first load until drawn ($loads fresh loads each, $samples samples):"
echo "  from the web tool:     $(range loads readyms); plotly.min.js fetched and run: $(range loads plotlyms)"
echo "  from a static server:  $(range static readyms); plotly.min.js fetched and run: $(range static plotlyms)"
