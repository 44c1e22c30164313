#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Non-interactive and idempotent: apt runs only when something is missing.
set -euo pipefail

packages=(
  g++ clang-19 cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev librapidcheck-dev
  curl python3 wrk nodejs prometheus
  chromium python3-websocket
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
