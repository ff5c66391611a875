#!/usr/bin/env bash
# Builds a C caller in a project that adds the source tree with add_subdirectory, and runs it.
set -euo pipefail
src=$1 consumer=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$consumer/embed" -B "$work/build" -DTOVU_SOURCE_TREE="$src" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target consumer -j4 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
"$work/build/consumer"
echo "consumer builds with the source tree added by add_subdirectory: ok"
