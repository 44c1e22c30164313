#!/usr/bin/env bash
# Load on the service over loopback with wrk while 4 deployments run, and its
# memory and start-up time with a large record file.
#
#   1. A record file with 20 finished deployments of user-1 on one pair; the
#      simulated Host has 8 more Thor devices and slow transfers, and 4
#      deployments run on them throughout. wrk then loads, in turn, health,
#      the descriptor, the list of 20 records and the read of one record.
#   2. A record file with 100 records of 1000 log entries each: the time from
#      start to listening, and the peak resident memory after listing them.
#
# Usage: bench/load.sh [seconds per endpoint] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-32}

scripts/install-deps.sh
scripts/build.sh release velkar-zax velkar-host-sim >/dev/null
source bench/common.sh

# --- the record files ----------------------------------------------------------
python3 - "$work" <<'PY'
import json, sys, os
work = sys.argv[1]
def record(i, logs):
    return {"id": f"{i:024x}", "modelName": "Velkar 未审查版", "status": "succeeded", "stage": "ready",
            "message": "双机部署成功", "serialNumbers": ["1425023071001", "1425023071002"],
            "serialNumber": "1425023071001", "concurrency": 8, "contextLength": 1048576,
            "startedAt": f"2026-12-{1 + i % 28:02d}T10:00:{i % 60:02d}Z", "finishedAt": "2026-12-15T10:30:00Z",
            "progress": 100, "apiUrl": "http://192.168.50.21:19038/v1", "accessible": True,
            "logs": [{"timestamp": "2026-12-15T10:00:00Z", "message": f"log line {k} of deployment {i}"} for k in range(logs)],
            "userId": "user-1"}
os.makedirs(f"{work}/list", exist_ok=True)
os.makedirs(f"{work}/big", exist_ok=True)
json.dump([record(i, 50) for i in range(20)], open(f"{work}/list/deployments.json", "w"), ensure_ascii=False, indent=2)
json.dump([record(i, 1000) for i in range(100)], open(f"{work}/big/deployments.json", "w"), ensure_ascii=False, indent=2)
devices = [{"serialNumber": f"SIM-{k}", "name": f"Load-{k}", "ip": f"10.9.0.{k + 1}", "fabricIp": f"10.99.0.{k + 1}",
            "fabricInterface": "enP2p1s0"} for k in range(8)]
json.dump({"devices": devices, "keepDefaultDevices": True,
           "timing": {"bytesPerSecond": 173359529984 // 600, "deployStageMs": 30000}},
          open(f"{work}/scenario.json", "w"))
PY

sim_port=$(free_port)
build/release/velkar-host-sim --port "$sim_port" --scenario "$work/scenario.json" >/dev/null 2>&1 &
pids+=($!)
port=$(free_port)
build/release/velkar-zax -port "$port" -data-dir "$work/list" -backend-url "http://127.0.0.1:$sim_port" 2>/dev/null &
svc=$!
pids+=($svc)
base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do curl -fsS "$base/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done

# Four deployments that keep running (transfers of about 10 minutes).
for k in 0 2 4 6; do
  curl -fsS -H 'X-QX-User-ID: user-1' -d "{\"serialNumbers\":[\"SIM-$k\",\"SIM-$((k + 1))\"]}" "$base/api/v1/deployments" >/dev/null
done
sleep 2
one=$(printf '%024x' 3)
cat >"$work/user.lua" <<'LUA'
wrk.headers["X-QX-User-ID"] = "user-1"
LUA
echo "=== wrk: ${seconds}s per endpoint, $connections connections, 4 deployments running"
for path in /api/v1/health /api/v1/descriptor /api/v1/deployments "/api/v1/deployments/$one"; do
  echo "--- GET $path"
  wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$work/user.lua" "$base$path" |
    grep -E 'Requests/sec|Latency  |50%|90%|99%|Non-2xx|Socket errors'
done
echo "running deployments: $(curl -fsS -H 'X-QX-User-ID: user-1' "$base/api/v1/deployments" | python3 -c 'import json,sys; print(sum(r["status"] in ("queued","deploying") for r in json.load(sys.stdin)))')"
kill "$svc"; wait "$svc" 2>/dev/null || true

echo "=== 100 records of 1000 log entries ($(du -h "$work/big/deployments.json" | cut -f1) on disk)"
port=$(free_port)
start=$(date +%s.%N)
build/release/velkar-zax -port "$port" -data-dir "$work/big" -backend-url "http://127.0.0.1:$sim_port" 2>"$work/big.log" &
svc=$!
pids+=($svc)
until grep -q listening "$work/big.log"; do sleep 0.01; done
ready=$(date +%s.%N)
curl -fsS -H 'X-QX-User-ID: user-1' "http://127.0.0.1:$port/api/v1/deployments" >/dev/null
python3 -c "print('start-up to listening: %.0f ms' % (($ready - $start) * 1000))"
grep VmHWM "/proc/$svc/status"
