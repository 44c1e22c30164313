#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the service, the simulated Host and
# the command-line client, starts the service and the Host on free loopback
# ports with a temporary data directory, and walks the whole road with the
# client: list and check the devices, deploy on the pair while following its
# progress over the service's event stream, show the API URL, watch the
# serving watchdog see rank 0 stop answering for a moment and recover, then
# rank 0's model hang until the service restarts the pair by itself
# (automatic recovery, on here), show the coding-agent configuration, the operator metrics, stop, start and
# delete. Nothing stays running afterwards.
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

a=1425023071001
b=1425023071002
# Sent to the simulated Host later with SIGUSR1: rank 0's model API fails
# its next two health probes (one short of the three that start a recovery).
cat >"$data/outage.json" <<JSON
{"rules": [{"method": "POST", "path": "/devices/*/services/health", "serial": "$a", "times": 2,
            "status": 502, "body": {"detail": "rank 0 model container restarting"}}]}
JSON

build/release/velkar-host-sim --port "$sim_port" --on-usr1 "$data/outage.json" >"$data/host-sim.log" 2>&1 &
sim_pid=$!
# The serving watchdog looks every 2 s here (30 s by default), and automatic
# recovery is on (off by default).
VELKAR_ZAX_SERVING_CHECK_SECONDS=2 VELKAR_ZAX_AUTO_RECOVER=on build/release/velkar-zax -port "$svc_port" -data-dir "$data" \
  -backend-url "http://127.0.0.1:$sim_port" 2>"$data/service.log" &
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

echo "=== the devices of $user (velkar-zax-cli devices)"
cli devices
echo
echo "=== can each device take the model? (velkar-zax-cli check)"
cli check "$a"
cli check "$b"
echo
echo "=== deploy on the pair, rank 0 on $a and rank 1 on $b (velkar-zax-cli deploy)"
echo "    (the client follows the deployment's event stream, GET /api/v1/deployments/{id}/events)"
cli deploy "$a" "$b"
id=$(cli --json list | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
echo
echo "=== the first lines of that event stream, as any client gets them (curl -N)"
timeout 2 curl -sN -H "X-QX-User-ID: $user" "$base/api/v1/deployments/$id/events" | cut -c1-160 | head -n 3 || true
echo
serving() { cli --json show "$id" | python3 -c '
import json, sys
s = json.load(sys.stdin).get("serving")
print("none" if s is None else ("ok" if s["ok"] else "failing: " + s.get("detail", "")))'; }
# Waits (at most 30 s) until the serving state starts with $1.
await_serving() {
  for _ in $(seq 1 60); do
    state=$(serving)
    [[ $state == "$1"* ]] && { echo "serving: $state"; return; }
    sleep 0.5
  done
  echo "serving: $state (still, after 30 s)"
}
echo "=== the serving watchdog probes rank 0's model API"
await_serving ok
echo "=== rank 0 stops answering for a moment (SIGUSR1 to the simulated Host)"
kill -USR1 "$sim_pid"
await_serving failing
await_serving ok
echo "the deployment's log keeps the two turns:"
cli --json show "$id" | python3 -c '
import json, sys
for l in json.load(sys.stdin)["logs"]:
    if l["message"].startswith("模型服务健康检查"): print("  | " + l["message"])'
echo
echo "=== rank 0's model stops answering until the pair restarts (SIGUSR1 again)"
cat >"$data/outage.json" <<JSON
{"stallModels": ["$a"]}
JSON
kill -USR1 "$sim_pid"
await_serving failing
recovered=false
for _ in $(seq 1 300); do
  if cli --json show "$id" | grep -q '自动恢复成功'; then recovered=true; break; fi
  sleep 0.1
done
$recovered || echo "no recovery after 30 s"
await_serving ok
echo "three failed probes later the service restarted the pair by itself:"
cli --json show "$id" | python3 -c '
import json, sys
r = json.load(sys.stdin)
begun = False
for l in r["logs"]:
    m = l["message"]
    begun = begun or m.startswith("模型服务连续")
    if begun and (m.startswith("模型服务连续") or m.startswith("自动恢复") or m.startswith("AI 模型已停止")
                  or m.startswith("正在启动") or m.startswith("双机部署成功")):
        print("  | " + m)
print("  recovery: " + json.dumps(r.get("recovery", {}), ensure_ascii=False))'
echo
echo "=== the deployment"
cli show "$id"
echo
echo "=== the coding-agent configuration (velkar-zax-cli agent-config)"
cli agent-config "$id"
echo
echo "=== operator metrics (GET /metrics, a few lines)"
curl -sS "$base/metrics" | grep -E '^velkar_zax_(deployments|serving|event_streams|recoveries)' | grep -v ' 0$' || true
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
