#!/usr/bin/env bash
# GET /api/v1/health with wrk over loopback, the service side by side with
# nginx (one worker) serving the same bytes in the same run: requests per
# second, p50 and p99, and their ratios. Then the service's resident memory
# at idle and while 200 slow clients trickle their requests in a byte a
# second.
# Usage: bench/health_wrk.sh [threads] [connections] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
threads=${1:-2}
connections=${2:-64}
seconds=${3:-10}

scripts/install-deps.sh
if ! command -v nginx >/dev/null; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
scripts/build.sh release velkar-zax >/dev/null

source bench/common.sh

port=$(free_port)
build/release/velkar-zax -port "$port" -data-dir "$work/data" 2>/dev/null &
svc=$!
pids+=("$svc")
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
body=$(curl -fsS "http://127.0.0.1:$port/api/v1/health")

# nginx answers the same body with the same headers.
nport=$(free_port)
mkdir -p "$work/nginx"
body_json=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1].rstrip("\n") + "\n"))' "$body")
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    keepalive_requests 1000000;
    location = /api/v1/health {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin *;
      add_header Access-Control-Allow-Headers "Content-Type, X-QX-User-ID";
      add_header Access-Control-Allow-Methods "GET, POST, PATCH, DELETE, OPTIONS";
      return 200 $body_json;
    }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$nport/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$svc/status"; }
idle=$(rss)

run() { wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1" >"$2"; }
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$1"; }
to_us() { python3 -c 'import sys,re; v=sys.argv[1]; m=re.match(r"([0-9.]+)(us|ms|s)$", v); f={"us":1,"ms":1e3,"s":1e6}[m.group(2)]; print(float(m.group(1))*f)' "$1"; }

run "http://127.0.0.1:$nport/api/v1/health" "$work/nginx.txt"
run "http://127.0.0.1:$port/api/v1/health" "$work/service.txt"
loaded=$(rss)

# 200 clients sending their request a byte a second, for 15 seconds.
python3 - "$port" >"$work/slow.txt" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
req = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"p" * 64 + b"\r\n\r\n"
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
for i in range(15):
    for c in conns:
        c.send(req[i:i + 1])
    time.sleep(1)
print("slow clients done")
PY
slow=$!
sleep 8
slowrss=$(rss)
quick=$(curl -o /dev/null -s -w '%{time_total}' "http://127.0.0.1:$port/api/v1/health")
wait "$slow" || true

s_rps=$(rps "$work/service.txt"); n_rps=$(rps "$work/nginx.txt")
s_p50=$(pct "$work/service.txt" 50%); n_p50=$(pct "$work/nginx.txt" 50%)
s_p99=$(pct "$work/service.txt" 99%); n_p99=$(pct "$work/nginx.txt" 99%)
ratio=$(python3 -c "print(f'{$s_rps / $n_rps:.2f}')")
p99ratio=$(python3 -c "print(f'{$(to_us "$s_p99") / $(to_us "$n_p99"):.2f}')")

echo "| server | requests/s | p50 | p99 |"
echo "|---|---|---|---|"
echo "| velkar-zax | $s_rps | $s_p50 | $s_p99 |"
echo "| nginx (1 worker) | $n_rps | $n_p50 | $n_p99 |"
echo
echo "requests/s ratio (service / nginx): $ratio; p99 ratio: $p99ratio"
echo "service resident memory: idle $idle; after the wrk run $loaded; with 200 slow clients $slowrss"
echo "a health request beside the 200 slow clients took ${quick} s"
