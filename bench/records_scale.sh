#!/usr/bin/env bash
# What the records cost the service process: start-up time and resident
# memory for record files of 0, 20 x 1000 and 100 x 1000 log entries, and the
# service's CPU per listing of 20 records x 1000 log entries while clients
# list them and two deployments run.
#
#   1. For each file: the time from start to listening (the first start
#      rewrites the file in the service's own form; the second is what every
#      later start takes), the resident memory then (VmRSS), after one
#      listing, and at its highest (VmHWM).
#   2. 20 x 1000: wrk lists GET /api/v1/deployments with 4 connections for
#      a few seconds while 2 deployments on other devices report progress;
#      the service's CPU time (user + system, from /proc) over the answers.
#
# Usage: [VZ_PERF=perf.data] [VZ_LOG_LINE=text] bench/records_scale.sh [seconds of listing] [directory of the binaries]
#   The directory defaults to build/release (built first); pass another one
#   to measure binaries built elsewhere, e.g. an older commit's.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bin=${2:-}
if [[ -z "$bin" ]]; then
  scripts/install-deps.sh
  scripts/build.sh release velkar-zax velkar-host-sim >/dev/null
  bin=build/release
fi
source bench/common.sh

# VZ_LOG_LINE: the text of each log entry, a Python format string with {k}
# (the entry) and {i} (the record).
log_line='rank0：网盘 → Obrin：导入运行镜像 {k} / 1000 (12.3 GiB) <deployment {i}>'
if [[ -n ${VZ_LOG_LINE:-} ]]; then log_line=$VZ_LOG_LINE; fi
python3 - "$work" "$log_line" <<'PY'
import json, sys, os
work, line = sys.argv[1], sys.argv[2]
def record(i, logs):
    return {"id": f"{i:024x}", "modelName": "Velkar 未审查版", "status": "succeeded", "stage": "ready",
            "message": "双机部署成功", "serialNumbers": ["1425023071001", "1425023071002"],
            "serialNumber": "1425023071001", "concurrency": 8, "contextLength": 1048576,
            "startedAt": f"2026-12-{1 + i % 28:02d}T10:00:{i % 60:02d}.{i:09d}Z", "finishedAt": "2026-12-15T10:30:00Z",
            "progress": 100, "apiUrl": "http://192.168.50.21:19038/v1", "accessible": True,
            "logs": [{"timestamp": f"2026-12-15T10:{k // 60 % 60:02d}:{k % 60:02d}.{k * 7919 % 1000000000:09d}Z",
                      "message": line.format(k=k, i=i)}
                     for k in range(logs)],
            "userId": "user-1"}
for name, n, logs in (("empty", 0, 0), ("twenty", 20, 1000), ("hundred", 100, 1000)):
    os.makedirs(f"{work}/{name}", exist_ok=True)
    if n:
        json.dump([record(i, logs) for i in range(n)], open(f"{work}/{name}/deployments.json", "w"),
                  ensure_ascii=False, indent=2)
devices = [{"serialNumber": f"SIM-{k}", "name": f"Load-{k}", "ip": f"10.9.0.{k + 1}", "fabricIp": f"10.99.0.{k + 1}",
            "fabricInterface": "enP2p1s0"} for k in range(4)]
json.dump({"devices": devices, "keepDefaultDevices": True,
           "timing": {"bytesPerSecond": 173359529984 // 600, "deployStageMs": 30000}},
          open(f"{work}/scenario.json", "w"))
PY

sim_port=$(free_port)
"$bin/velkar-host-sim" --port "$sim_port" --scenario "$work/scenario.json" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$sim_port/" >/dev/null 2>&1 && break; sleep 0.05; done

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }
mib() { python3 -c "print('%.1f' % ($1 / 1024))"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_service() {  # data directory; sets svc, base
  local port
  port=$(free_port)
  : >"$work/svc.log"
  local t0 t1
  t0=$(date +%s%N)
  "$bin/velkar-zax" -port "$port" -data-dir "$1" -backend-url "http://127.0.0.1:$sim_port" 2>"$work/svc.log" &
  svc=$!
  pids+=($svc)
  until grep -q listening "$work/svc.log"; do
    kill -0 "$svc" 2>/dev/null || { cat "$work/svc.log" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  startup_ms=$(( (t1 - t0) / 1000000 ))
  base="http://127.0.0.1:$port"
}

printf '%-24s %12s %12s %12s %12s %12s\n' "records" "first start" "start-up ms" "RSS MiB" "after list" "peak MiB"
for set in empty twenty hundred; do
  file="$work/$set/deployments.json"

  # The first start fills in each record's identity and writes the file in
  # the service's own form; the second reads that form, as every later
  # start does.
  start_service "$work/$set"
  first_ms=$startup_ms
  size=$([[ -f $file ]] && stat -c %s "$file" || echo 0)
  kill "$svc"; wait "$svc" 2>/dev/null || true
  start_service "$work/$set"
  sleep 0.3
  rss=$(kib VmRSS "$svc")
  curl -fsS -H 'X-QX-User-ID: user-1' "$base/api/v1/deployments" >/dev/null
  sleep 0.2
  after=$(kib VmRSS "$svc")
  peak=$(kib VmHWM "$svc")
  printf '%-24s %12s %12s %12s %12s %12s\n' "$set ($(mib $((size / 1024))) MiB file)" "$first_ms" "$startup_ms" \
    "$(mib "$rss")" "$(mib "$after")" "$(mib "$peak")"
  if [[ $set == twenty ]]; then
    listed=$svc listed_base=$base
  else
    kill "$svc"; wait "$svc" 2>/dev/null || true
  fi
done
svc=$listed base=$listed_base

# The service started over the 20 x 1000 file is still up.
for k in 0 2; do
  curl -fsS -H 'X-QX-User-ID: user-1' -d "{\"serialNumbers\":[\"SIM-$k\",\"SIM-$((k + 1))\"]}" \
    "$base/api/v1/deployments" >/dev/null
done
sleep 2
cat >"$work/user.lua" <<'LUA'
wrk.headers["X-QX-User-ID"] = "user-1"
done = function(summary, latency, requests)
  io.write(string.format("answers %d\n", summary.requests))
end
LUA
before=$(cpu_ticks "$svc")
if [[ -n ${VZ_PERF:-} ]]; then  # a profile of the service while it lists: VZ_PERF=<perf.data path>
  perf record -g -o "$VZ_PERF" -p "$svc" -- sleep "$((seconds - 1))" >/dev/null 2>&1 &
fi
wrk -t2 -c4 -d"${seconds}s" --latency -s "$work/user.lua" "$base/api/v1/deployments" >"$work/wrk.txt"
after=$(cpu_ticks "$svc")
answers=$(awk '/^answers/ {print $2}' "$work/wrk.txt")
bytes=$(curl -fsS -H 'X-QX-User-ID: user-1' "$base/api/v1/deployments" | wc -c)
running=$(curl -fsS -H 'X-QX-User-ID: user-1' "$base/api/v1/deployments" |
  python3 -c 'import json,sys; print(sum(r["status"] in ("queued","deploying") for r in json.load(sys.stdin)))')
hz=$(getconf CLK_TCK)
echo
echo "GET /api/v1/deployments: 22 records, $bytes bytes, 4 connections for ${seconds}s, $running deployments running"
grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors' "$work/wrk.txt" || true
python3 -c "print('service CPU per listing: %.2f ms (%d answers)' % ((($after - $before) / $hz) * 1000 / $answers, $answers))"
