#!/usr/bin/env bash
# Runs the micro-benchmarks (encoding, the JSON writer and reader, flush,
# enrichment, compose, and the cancellation of a call in flight) in the
# release build and prints one table of their results.
# Usage: bench/run.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Encode]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release core_bench json_bench record_store_bench cancel_latency_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in core_bench json_bench record_store_bench cancel_latency_bench; do
  echo "running $b ..." >&2
  "build/release/bench/$b" --benchmark_out="$out/$b.json" --benchmark_out_format=json \
    --benchmark_min_time=0.5 "$@" >/dev/null 2>&1 || { echo "$b failed" >&2; exit 1; }
done

python3 - "$out"/*.json <<'PY'
import json, sys

def fmt_time(v, unit):
    return f"{v:,.1f} {unit}" if v >= 10 else f"{v:,.3f} {unit}"

def fmt_rate(bps):
    for unit, div in (("GB/s", 1e9), ("MB/s", 1e6), ("kB/s", 1e3)):
        if bps >= div:
            return f"{bps / div:,.1f} {unit}"
    return f"{bps:,.0f} B/s"

rows = []
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        extra = []
        for k, v in b.items():
            if k in ("bytes_per_second", "items_per_second"):
                continue
            if isinstance(v, (int, float)) and k not in (
                "family_index", "per_family_instance_index", "repetitions", "repetition_index",
                "threads", "iterations", "real_time", "cpu_time"):
                extra.append(f"{k}={v:,.1f}" if isinstance(v, float) else f"{k}={v:,}")
        if b.get("label"):
            extra.insert(0, b["label"])
        if b.get("error_occurred"):
            extra.insert(0, "ERROR: " + b.get("error_message", ""))
        rows.append((b["name"], fmt_time(b.get("real_time", 0), b.get("time_unit", "ns")),
                     fmt_time(b.get("cpu_time", 0), b.get("time_unit", "ns")),
                     fmt_rate(b["bytes_per_second"]) if "bytes_per_second" in b else "",
                     f"{b.get('iterations', 0):,}", " ".join(extra)))

head = ("benchmark", "time", "cpu", "throughput", "iterations", "notes")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
PY
