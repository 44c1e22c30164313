#!/usr/bin/env bash
# Configures and builds one flavour of the project.
# Usage: scripts/build.sh [plain|asan|tsan|release|clang] [ninja targets...]
#
# clang: the whole tree with Debian's clang-19 (build/clang), the second
# compiler; its thread-safety analysis checks the lock annotations and fails
# the build on any violation. Unoptimised and without debug information, so
# that it compiles quickly.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-plain}
shift || true
case "$flavour" in
  plain)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=address -DVZ_BUILD_BENCH=OFF) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=thread -DVZ_BUILD_BENCH=OFF) ;;
  # libstdc++ 12's std::stable_sort calls its own deprecated
  # get_temporary_buffer, which clang reports at every use; the other
  # flavours still report deprecated calls of ours.
  clang)   args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_CXX_COMPILER=clang++-19
                 -DCMAKE_CXX_FLAGS=-Wno-deprecated-declarations -DVZ_THREAD_SAFETY_ERRORS=ON -DVZ_BUILD_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour (plain, release, asan, tsan or clang)" >&2; exit 2 ;;
esac

# Paths relative to the checkout in ccache's keys, so that another clone of
# the project (CI's) reuses what this one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

dir="build/$flavour"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
jobs=${VZ_BUILD_JOBS:-$(nproc)}
ninja -C "$dir" -j "$jobs" "$@"
