#!/usr/bin/env bash
# Configures and builds one flavour of the project.
# Usage: scripts/build.sh [plain|asan|tsan|release|clang] [ninja targets...]
#
# clang: the whole tree with Debian's clang-19 (build/clang), the second
# compiler; its thread-safety analysis checks the lock annotations and fails
# the build on any violation. Unoptimised and without debug information, so
# that it compiles quickly. It leaves out deprecation warnings: libstdc++
# 12's std::stable_sort calls its own deprecated get_temporary_buffer, which
# clang reports at every use; the other flavours still report ours.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-plain}
shift || true
# The flavours are the configure presets of CMakePresets.json.
case "$flavour" in
  plain|release|asan|tsan|clang) ;;
  *) echo "unknown flavour: $flavour (plain, release, asan, tsan or clang)" >&2; exit 2 ;;
esac

# Paths relative to the checkout in ccache's keys, so that another clone of
# the project (CI's) reuses what this one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

dir="build/$flavour"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake --preset "$flavour" >/dev/null
fi
jobs=${VZ_BUILD_JOBS:-$(nproc)}
ninja -C "$dir" -j "$jobs" "$@"
