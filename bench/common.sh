# What the benchmark scripts share, sourced after they cd to the project:
# free_port prints a free TCP port on 127.0.0.1; $work is a scratch
# directory; the processes whose pids go into the pids array are stopped,
# and $work removed, when the script exits.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
