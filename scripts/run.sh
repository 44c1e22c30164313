#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the service, the simulated Host and
# the command-line client, starts the service and the Host on free loopback
# ports with a temporary data directory, and walks the whole road with the
# client: list and check the devices, deploy on the pair while following its
# progress, show the API URL and the coding-agent configuration, stop, start
# and delete. Nothing stays running afterwards.
# With --keep both stay up until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[[ ${1:-} == --keep ]] && keep=true

scripts/install-deps.sh
echo "=== building the service and the simulated Host"
scripts/build.sh release velkar-zax velkar-host-sim velkar-zax-cli >/dev/null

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
cli() { build/release/velkar-zax-cli --url "$base" --user "$user" "$@"; }
a=1425023071001
b=1425023071002

echo "=== the devices of $user (velkar-zax-cli devices)"
cli devices
echo
echo "=== can each device take the model? (velkar-zax-cli check)"
cli check "$a"
cli check "$b"
echo
echo "=== deploy on the pair, rank 0 on $a and rank 1 on $b (velkar-zax-cli deploy)"
cli deploy "$a" "$b"
id=$(cli --json list | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
echo
echo "=== the deployment"
cli show "$id"
echo
echo "=== the coding-agent configuration (velkar-zax-cli agent-config)"
cli agent-config "$id"
echo
echo "=== stop, start again, then delete"
cli stop "$id" | head -n 3
cli start "$id" | head -n 3
cli follow "$id" | tail -n 2
cli delete "$id"
cli list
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
