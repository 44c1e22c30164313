#!/usr/bin/env bash
# Load on GET /api/v1/health with wrk over loopback: requests per second and
# latency percentiles of the service frame (routing, headers, JSON answer).
# Usage: bench/health_wrk.sh [threads] [connections] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
threads=${1:-2}
connections=${2:-64}
seconds=${3:-10}

scripts/install-deps.sh
scripts/build.sh release velkar-zax >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data=$(mktemp -d)
build/release/velkar-zax -port "$port" -data-dir "$data" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/api/v1/health"
echo "peak memory of the service (VmHWM):"
grep VmHWM "/proc/$pid/status"
