#!/bin/sh
# Compiler launcher of a check-only target: runs the compile command given
# (compiler and arguments) for its diagnostics alone, with -fsyntax-only, so
# that clang's analysis (thread safety among it) sees the file while no code
# is generated; then leaves an empty object file, so that the build sees the
# check done and runs it again only when the file or what it includes
# changes (the dependency file is still written).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only || exit $?
if [ -n "$out" ]; then : >"$out"; fi
