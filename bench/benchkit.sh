# Shared by the web benchmarks (sourced, not run): a scratch folder that goes
# at exit together with a server still running in it, a private installation
# with 200x200 hand-made grids (no grid building), a free loopback port, a
# server start and an upload of the default form.

work=$(mktemp -d)
pid=
benchcleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap benchcleanup EXIT

# makeinstall PROGRAM BUILD: $inst with the program, the pages of BUILD and
# the grids; sets $inst and $exe.
makeinstall() {
  inst="$work/inst"
  mkdir -p "$inst/data/DA" "$inst/data/DB"
  cp "$1" "$inst/albimass"
  for f in page.html bye.html style.css logo.svg icon.png plotly.min.js; do
    cp "$2/data/$f" "$inst/data/"
  done
  exe="$inst/albimass"
  awk 'BEGIN {
    print "-1.0\n1.5\n10.0\n15.0" > "'"$inst/data/DA.grid"'";
    print "-1.0\n1.5\n10.0\n15.0" > "'"$inst/data/DB.grid"'";
    for (i = 0; i < 200; i++) for (j = 0; j < 200; j++) {
      printf "%.6f;%.6f\n", 0.5 + 0.003 * i, 5000 + 150 * j > "'"$inst/data/DA.grid"'";
      printf "%.6f;%.6f\n", 0.6 + 0.003 * i, 6000 + 150 * j > "'"$inst/data/DB.grid"'";
    }
  }'
}

freeport() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# startserver [OPTION...]: web mode on a free port ($port, $pid), logging
# to $work/server.log, once it answers. Its access token comes from the
# address line on its standard error: $token, and $cookie, the cookie that
# carries it ("curl -b "$cookie"", "wrk -H "Cookie: $cookie"").
startserver() {
  port=$(freeport)
  BROWSER=true "$exe" -l "$work/server.log" --tcpport "$port" "$@" 2> "$work/server.err" &
  pid=$!
  token=
  until [ -n "$token" ] && curl -s -o /dev/null -b "$cookie" "http://127.0.0.1:$port/"; do
    sleep 0.1
    token=$(sed -n "s|^albimass web tool: http://127.0.0.1:$port/\([0-9a-f]*/\)\{0,1\}?token=\([0-9a-f]*\)$|\2|p" "$work/server.err")
    cookie="albimass-$port=$token"
  done
}

# upload FILE ANSWER CURL-FORMAT: posts FILE with the form's defaults, in
# the start page's order (the file last).
upload() {
  curl -s -b "$cookie" -o "$2" -w "$3" --form-string 'separator=;' --form-string 'decimal=.' \
    --form-string header=on --form-string bprp=bprp --form-string gabs=gabs \
    --form-string prob=prob -F "myfile=@$1" "http://127.0.0.1:$port/upload"
}
