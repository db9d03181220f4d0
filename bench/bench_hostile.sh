#!/bin/bash
# Web tool against hostile and busy clients, on 127.0.0.1 with a private
# installation and 200x200 hand-made grids (no grid building):
#   1. peak memory (VmHWM) of a fresh server after an upload that carries
#      FIELDS text fields of 1 MB each, of names the form does not know;
#   2. answer time of a normal request while 200 connections send their
#      headers one line a second (slowest of 5 requests; goal: under 2 s);
#   3. wrk on the start page from 64 connections for 10 s (goal: no errors);
#   4. 32 concurrent uploads, each compared with `albimass -e` on its file.
#   bench/bench_hostile.sh [build-dir] [fields] [albimass to run instead]
# The third argument runs another build of the program (an older one, for a
# before-and-after figure) with the pages of build-dir.
set -eu
build=${1:-build}
fields=${2:-2000}
program=${3:-$build/albimass}
py=/usr/bin/python3
. "$(dirname "$0")/benchkit.sh"
makeinstall "$program" "$build"
"$(dirname "$0")/makecsv.sh" 1000 > "$inst/data/samples.csv"

stopserver() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

# 1. many unknown fields
startserver
before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
status=$($py - "$port" "$fields" "$cookie" << 'EOF'
import socket, sys
port, fields, cookie = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
b = b"hostilefieldsxyz"
def part(name, value, filename=None):
    head = b"--" + b + b'\r\nContent-Disposition: form-data; name="' + name + b'"'
    if filename: head += b'; filename="' + filename + b'"\r\nContent-Type: text/csv'
    return head + b"\r\n\r\n" + value + b"\r\n"
first = part(b"myfile", b"bprp;gabs;prob\n0.1;12;0.9\n", b"a.csv")
for name, value in [(b"separator", b";"), (b"decimal", b"."), (b"header", b"on"),
                    (b"bprp", b"bprp"), (b"gabs", b"gabs"), (b"prob", b"prob")]:
    first += part(name, value)
big = b"x" * 1000000
field = lambda k: part(b"junk%d" % k, big)
last = b"--" + b + b"--\r\n"
length = len(first) + sum(len(field(k)) for k in range(fields)) + len(last)
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: multipart/form-data; "
          b"boundary=%s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (port, cookie, b, length))
try:
    s.sendall(first)
    for k in range(fields): s.sendall(field(k))
    s.sendall(last)
except OSError:
    pass  # the server answered and closed before the end
print(s.recv(12).decode(errors="replace")[9:12] or "none")
EOF
)
after=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "1. $fields unknown fields of 1 MB: answer $status; server peak memory $after KiB" \
     "($before KiB before)"
stopserver

# 2. a normal request among 200 slow connections
startserver
$py - "$port" << 'EOF' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for k in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\n")
    conns.append(s)
for line in range(12):  # the connections are reopened when the server drops them
    time.sleep(1)
    for k, s in enumerate(conns):
        try:
            s.sendall(b"X-Slow-%d: 1\r\n" % line)
        except OSError:
            s.close()
            conns[k] = socket.create_connection(("127.0.0.1", port))
            conns[k].sendall(b"GET / HTTP/1.1\r\n")
EOF
slowpid=$!
sleep 2
worst=0
for k in 1 2 3 4 5; do
  took=$(curl -s -b "$cookie" -o /dev/null -m 30 -w '%{time_total}' "http://127.0.0.1:$port/" || echo 30)
  worst=$(echo "if ($took > $worst) $took else $worst" | bc)
  sleep 1.5
done
wait "$slowpid" || true
echo "2. slowest of 5 normal requests among 200 slow connections: ${worst}s (goal < 2 s)"

# 3. the start page under wrk
if command -v wrk > /dev/null; then
  wrk -t4 -c64 -d10s -H "Cookie: $cookie" "http://127.0.0.1:$port/" > "$work/wrk.txt"
  requests=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  errors=$(grep -E "Socket errors|Non-2xx" "$work/wrk.txt" || true)
  echo "3. wrk, 64 connections, 10 s: $requests requests/s; ${errors:-no errors}"
fi

# 4. 32 concurrent uploads against the command line
for k in $(seq 1 32); do
  "$(dirname "$0")/makecsv.sh" $((2000 + 997 * k)) > "$work/in$k.csv"
  "$exe" -e --header -l "$work/cli.log" -o "$work/cli$k.csv" "$work/in$k.csv"
done
for k in $(seq 1 32); do upload "$work/in$k.csv" "$work/web$k.csv" "%{http_code}" > "$work/status$k" & done
wait $(jobs -p | grep -v "^$pid$") 2> /dev/null || true
same=0
for k in $(seq 1 32); do
  [ "$(cat "$work/status$k")" = 200 ] && cmp -s "$work/cli$k.csv" "$work/web$k.csv" && same=$((same + 1))
done
echo "4. 32 concurrent uploads: $same identical to albimass -e"
stopserver
