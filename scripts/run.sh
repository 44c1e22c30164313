#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the service and the simulated Host,
# starts both on free loopback ports with a temporary data directory, and
# shows what the service answers: health, the package descriptor, and the
# simulated devices listed through the service.
# With --keep both stay up until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[[ ${1:-} == --keep ]] && keep=true

scripts/install-deps.sh
echo "=== building the service and the simulated Host"
scripts/build.sh release velkar-zax velkar-host-sim >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
data=$(mktemp -d)
sim_port=$(free_port)
svc_port=$(free_port)
user=user-1

build/release/velkar-host-sim --port "$sim_port" >"$data/host-sim.log" 2>&1 &
sim_pid=$!
build/release/velkar-zax -port "$svc_port" -data-dir "$data" -backend-url "http://127.0.0.1:$sim_port" \
  2>"$data/service.log" &
svc_pid=$!
cleanup() {
  kill "$svc_pid" "$sim_pid" 2>/dev/null || true
  wait "$svc_pid" "$sim_pid" 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT

base="http://127.0.0.1:$svc_port"
for _ in $(seq 1 100); do
  curl -fsS "$base/api/v1/health" >/dev/null 2>&1 && grep -q listening "$data/host-sim.log" && break
  sleep 0.1
done
pretty() { python3 -m json.tool --no-ensure-ascii 2>/dev/null || cat; }

echo "=== simulated Host"
cat "$data/host-sim.log"
echo "=== service log"
cat "$data/service.log"
echo
echo "=== GET /api/v1/health"
curl -sS "$base/api/v1/health" | pretty
echo
echo "=== GET /api/v1/descriptor (first lines)"
curl -sS "$base/api/v1/descriptor" | pretty | head -n 25
echo "..."
echo
echo "=== GET /api/v1/devices as $user (the simulated Thor pair; other models are left out)"
curl -sS -H "X-QX-User-ID: $user" "$base/api/v1/devices" | pretty
echo
echo "=== GET /api/v1/devices without a user"
curl -sS -i "$base/api/v1/devices" | sed -n '1p;$p'
echo

if $keep; then
  echo "=== serving on $base (Host at http://127.0.0.1:$sim_port, data in $data); Ctrl-C stops both"
  wait "$svc_pid"
else
  echo "=== stopping the service with SIGTERM"
  kill -TERM "$svc_pid"
  status=0
  wait "$svc_pid" || status=$?
  echo "service exited with status $status"
fi
