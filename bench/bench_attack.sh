#!/bin/bash
# The web tool against many slow and greedy clients, on loopback only, with a
# private installation and 200x200 hand-made grids (no grid building). The
# attackers come from their own loopback addresses (127.0.0.2 and up), as
# another machine would; the normal requests from 127.0.0.1.
#   1. three POSTs of 300 MB to a page that takes no body: answers and the
#      server's peak memory (goal: no growth);
#   2. 600 slow-body clients (Content-Length 1e8, then a byte a second) and
#      2,000 slow-header clients, all reconnecting whenever they are dropped,
#      for 25 s: the slowest of the normal requests made meanwhile (goal:
#      under 1 s), the server's threads and memory; once from addresses of
#      their own with the token, once from 127.0.0.1 without it;
#   3. 512 uploads that stop after 1 MB of their file, with the settings
#      first (each would start a check of its lines): the server's peak
#      memory and threads while they hold (goals: under 100 MB, a few
#      hundred threads), then a normal upload;
#   4. downloads of 8 MB read at 4 to 160 KiB/s for 40 s, then at full
#      speed, with a SIGTERM after 3 s: who gets the whole answer (goal:
#      all above 16 KiB/s), and the error log's lines for those cut off.
#   bench/bench_attack.sh [build-dir]
set -eu
build=${1:-build}
py=/usr/bin/python3
. "$(dirname "$0")/benchkit.sh"
makeinstall "$build/albimass" "$build"
"$(dirname "$0")/makecsv.sh" 1000 > "$inst/data/samples.csv"
ulimit -n "$(ulimit -Hn)"

stopserver() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
status() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }

# 1. bodies on a page that takes none
startserver
before=$(status VmHWM)
$py - "$port" "$cookie" << 'EOF'
import socket, sys, time
port, cookie = int(sys.argv[1]), sys.argv[2].encode()
block = b"x" * (1 << 20)
for k in range(3):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n"
              b"Content-Length: %d\r\n\r\n" % (port, cookie, 300 << 20))
    begin, sent = time.time(), 0
    try:
        while sent < 300 << 20:
            s.sendall(block)
            sent += len(block)
    except OSError:
        pass  # closed by the server after its answer
    answer = s.recv(12).decode(errors="replace") if True else ""
    print("1. POST of 300 MB to /nothing: answer %r after %d MB sent, %.2f s"
          % (answer[9:12], sent >> 20, time.time() - begin))
    s.close()
EOF
echo "1. server peak memory $(status VmHWM) KiB ($before KiB before)"
stopserver

# 2. slow bodies and reconnecting slow headers, and normal requests: from
# addresses of their own (and with the token: the worst case), then all from
# 127.0.0.1 without the token, as another account of the machine would
attack() {
$py - "$port" "$cookie" "$pid" "$@" << 'EOF'
import socket, subprocess, sys, threading, time, selectors
port, cookie, pid = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
bodyfrom, headerfrom, withtoken = sys.argv[4], sys.argv[5], sys.argv[6] == "token"
case = "%s, slow bodies from %s, slow headers from %s" % (
    "with the token" if withtoken else "without the token", bodyfrom, headerfrom)
host = b"Host: 127.0.0.1:%d\r\n" % port
def connect(source):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s
stop = time.time() + 25
bodies = [connect(bodyfrom) for _ in range(600)]
headers = [connect(headerfrom) for _ in range(2000)]
time.sleep(0.5)
def send(s, data):
    try:
        return s.send(data) > 0
    except OSError:
        return False
bodyhead = (b"POST /upload HTTP/1.1\r\n" + host + (b"Cookie: " + cookie + b"\r\n" if withtoken else b"") +
            b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n")
for s in bodies:
    send(s, bodyhead)
for s in headers:
    send(s, b"GET / HTTP/1.1\r\n")
reconnects = 0
worst, times, failed = 0.0, [], 0
def normal():
    global worst, failed
    while time.time() < stop - 1:
        begin = time.time()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code}",
                            "-b", cookie.decode(), "http://127.0.0.1:%d/" % port],
                           capture_output=True, text=True)
        took = time.time() - begin
        if r.stdout != "200":
            failed += 1
        times.append(took)
        worst = max(worst, took)
        time.sleep(0.5)
t = threading.Thread(target=normal)
t.start()
threads = memory = 0
line = 0
while time.time() < stop:
    time.sleep(1)
    line += 1
    for k, s in enumerate(bodies):
        if not send(s, b"x"):
            s.close()
            bodies[k] = connect(bodyfrom)
            reconnects += 1
            send(bodies[k], bodyhead)
    for k, s in enumerate(headers):
        if not send(s, b"X-Slow-%d: 1\r\n" % line):
            s.close()
            headers[k] = connect(headerfrom)
            reconnects += 1
            send(headers[k], b"GET / HTTP/1.1\r\n")
    for row in open("/proc/%d/status" % pid):
        if row.startswith("Threads:"): threads = max(threads, int(row.split()[1]))
        if row.startswith("VmHWM:"): memory = int(row.split()[1])
t.join()
print("2. %s: %d normal requests among 600 slow bodies and 2,000 slow headers "
      "(%d reconnects): slowest %.3f s, median %.3f s, %d failed (goal < 1 s)" %
      (case, len(times), reconnects, worst, sorted(times)[len(times) // 2], failed))
print("2. server: at most %d threads, peak memory %d KiB" % (threads, memory))
for s in bodies + headers: s.close()
EOF
}
startserver
attack 127.0.0.2 127.0.0.3 token
grep -c "connections closed at once" "$inst/log/error.log" | sed 's/^/2. error-log lines on refused connections: /'
grep -c "slower than" "$inst/log/error.log" | sed 's/^/2. error-log lines on slow bodies: /'
stopserver
startserver
attack 127.0.0.1 127.0.0.1 notoken
stopserver

# 3. half-sent uploads
startserver
$py - "$port" "$cookie" "$pid" << 'EOF'
import socket, subprocess, sys, time
port, cookie, pid = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
def status():
    d = {}
    for row in open("/proc/%d/status" % pid):
        k, v = row.split(":", 1)
        d[k] = (v.split() or [""])[0]
    return int(d["VmHWM"]), int(d["VmRSS"]), int(d["Threads"])
hwm0, rss0, threads0 = status()
b = b"halfsent"
def part(name, value):
    return b"--" + b + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n' + value + b"\r\n"
head = b"".join(part(n, v) for n, v in [(b"separator", b";"), (b"decimal", b"."), (b"header", b"on"),
                                        (b"bprp", b"bprp"), (b"gabs", b"gabs"), (b"prob", b"prob")])
head += b"--" + b + b'\r\nContent-Disposition: form-data; name="myfile"; filename="a.csv"\r\n\r\n'
rows = b"bprp;gabs;prob\n" + b"0.1234;12.3456;0.9\n" * 60000
rows = rows[: rows.rfind(b"\n", 0, 1 << 20) + 1]
conns = []
for k in range(512):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (4 + k // 200), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: "
              b"multipart/form-data; boundary=%s\r\nContent-Length: 100000000\r\n\r\n"
              % (port, cookie, b) + head)
    conns.append(s)
for s in conns:
    try:
        s.sendall(rows)
    except OSError:
        pass
top = 0
for k in range(6):
    time.sleep(1)
    hwm, rss, threads = status()
    top = max(top, threads)
print("3. 512 uploads held after 1 MB: server peak memory %d KiB, now %d KiB (%d KiB before); "
      "at most %d threads (%d before) (goals < 102400 KiB, a few hundred threads)"
      % (hwm, rss, hwm0, top, threads0))
r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-b",
                    cookie.decode(), "--form-string", "separator=;", "--form-string", "decimal=.",
                    "--form-string", "header=on", "--form-string", "bprp=bprp", "--form-string",
                    "gabs=gabs", "--form-string", "prob=prob", "-F", "myfile=@-",
                    "http://127.0.0.1:%d/upload" % port], input=rows, capture_output=True)
print("3. a normal upload of 1 MB meanwhile: %s s" % r.stdout.decode())
for s in conns: s.close()
EOF
stopserver

# 4. slow readers through a stop
head -c $((6 << 20)) /dev/urandom | base64 > "$inst/data/big.txt"
size=$(stat -c %s "$inst/data/big.txt")
startserver
$py - "$port" "$cookie" "$pid" "$size" << 'EOF'
import os, signal, socket, sys, threading, time
port, cookie, pid, size = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4])
results = {}
slowfor = 40  # seconds at the reader's rate, then as fast as it can
def reader(rate):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /drop/big.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n" % (port, cookie))
    got, begin, data = 0, time.time(), b""
    while True:
        chunk = s.recv(1024 if time.time() < begin + slowfor else 1 << 20)
        if not chunk: break
        data += chunk
        got += len(chunk)
        pause = begin + got / (rate * 1024) - time.time()
        if pause > 0 and time.time() < begin + slowfor: time.sleep(pause)
    body = len(data) - data.find(b"\r\n\r\n") - 4
    results[rate] = (body, time.time() - begin, min(got, int(rate * 1024 * slowfor)))
rates = [4, 12, 20, 64, 160]
threads = [threading.Thread(target=reader, args=(r,)) for r in rates]
for t in threads: t.start()
time.sleep(3)
os.kill(pid, signal.SIGTERM)
for t in threads: t.join()
for r in rates:
    body, took, slow = results[r]
    print("4. reader at %3d KiB/s for %d s, SIGTERM after 3 s: %d of %d bytes in %.1f s%s"
          % (r, slowfor, body, size, took, "" if body == size else " (cut off)"))
EOF
if wait "$pid"; then echo "4. server ended with status 0"; else echo "4. server ended with status $?"; fi
pid=
grep "cut off" "$inst/log/error.log" | sed 's/^/4. error log: /' || echo "4. no answer cut off"
