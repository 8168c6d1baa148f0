#!/bin/sh
# scripts/build on a build folder made with another generator (Make) keeps that generator instead of
# failing, and builds only the targets it is given.
set -eu
src=$1 work=$2
rm -rf "$work"
cmake -S "$src" -B "$work" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DMORVEL_BENCH=OFF >/dev/null
MORVEL_BUILD="$work" "$src/scripts/build" morvel_runtime_cpu_check >/dev/null
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$work/CMakeCache.txt"
[ -f "$work/Makefile" ]
[ ! -e "$work/morvel" ] || { echo "built more than asked for"; exit 1; }
echo "1 passed, 0 failed"
