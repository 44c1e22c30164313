#!/usr/bin/env bash
# Configures and builds one flavour of the project.
# Usage: scripts/build.sh [plain|asan|tsan|release|clang] [ninja targets...]
#
# clang: the whole tree with Debian's clang-19 (build/clang), the second
# compiler; its thread-safety analysis checks the lock annotations of every
# file and fails the build on any violation. It generates code only for the
# service's libraries and the lock tests that it runs; the other files are
# analysed only (-fsyntax-only). Unoptimised and without debug information,
# so that it compiles quickly. It leaves out deprecation warnings: libstdc++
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
# The test programs share a precompiled header; ccache caches the files that
# use it only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

dir="build/$flavour"
# Configured anew when the presets changed since.
if [[ ! -f "$dir/build.ninja" || CMakePresets.json -nt "$dir/build.ninja" ]]; then
  cmake --preset "$flavour" >/dev/null
  touch "$dir/build.ninja"
fi
jobs=${VZ_BUILD_JOBS:-$(nproc)}
ninja -C "$dir" -j "$jobs" "$@"
