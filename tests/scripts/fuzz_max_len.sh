#!/bin/sh
# scripts/fuzz lets inputs grow to the largest seed of a target's corpus: the Whisper file's seed (over
# libFuzzer's own 1 MiB ceiling) is seen whole; a corpus of small files keeps libFuzzer's usual 4096.
set -eu
src=$1 maker=$2 work=$3
rm -rf "$work"
mkdir -p "$work/whisper" "$work/small" "$work/empty"
# The seed exactly as scripts/fuzz writes it for the Whisper file's target.
# shellcheck disable=SC2046
set -- $(sed -n 's|^// fuzz-seeds: *||p' "$src/fuzz/whisper_file_fuzz.cpp")
kind=$1
shift
"$maker" "$kind" "$work/whisper/seed-1" --seed 1 "$@" >/dev/null
seed=$(wc -c <"$work/whisper/seed-1")
[ "$seed" -gt 1048576 ] || { echo "the Whisper seed is only $seed bytes"; exit 1; }
got=$("$src/scripts/fuzz" --max-len "$work/whisper")
[ "$got" = "$seed" ] || { echo "whisper corpus: max length $got, seed $seed bytes"; exit 1; }
printf 'abc' >"$work/small/a"
got=$("$src/scripts/fuzz" --max-len "$work/small")
[ "$got" = 4096 ] || { echo "small corpus: max length $got"; exit 1; }
got=$("$src/scripts/fuzz" --max-len "$work/empty")
[ "$got" = 4096 ] || { echo "empty corpus: max length $got"; exit 1; }
rm -rf "$work"
echo "3 passed, 0 failed"
