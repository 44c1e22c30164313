#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the service and runs it on a free
# port with a temporary data directory, then shows what it answers.
# With --keep the service stays in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[[ ${1:-} == --keep ]] && keep=true

scripts/install-deps.sh
echo "=== building"
scripts/build.sh release velkar-zax >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data=$(mktemp -d)
log="$data/service.log"
build/release/velkar-zax -port "$port" -data-dir "$data" 2>"$log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -fsS "$base/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "=== service log"
cat "$log"
echo
echo "=== GET /api/v1/health"
curl -sS -i "$base/api/v1/health"
echo
echo "=== GET / (landing page, first lines)"
curl -sS "$base/" | head -n 12
echo "..."
echo
echo "=== GET /favicon.ico"
curl -sS -i "$base/favicon.ico"
echo

if $keep; then
  echo "=== serving on $base (data in $data); Ctrl-C stops it"
  wait "$pid"
else
  echo "=== stopping with SIGTERM"
  kill -TERM "$pid"
  wait "$pid"
  echo "service exited with status $?"
fi
