#!/usr/bin/env bash
# bench/pipeline.sh BUILD [benchmark options]: speaks an English text with espeak-ng, turns it into
# 16 kHz mono float samples with sox, and replays it through the interpreter (bench_pipeline).
set -euo pipefail
build=$1; shift
out="$build/bench-models"
mkdir -p "$out"
if [ ! -s "$out/speech.f32" ] && command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
  text="Good morning, everyone. Thank you for coming today. We will start with a short reading, and then
we will talk about the plans for the coming week. Please keep your phones ready, because the translation
will be sent to them as we speak. If you cannot hear well, raise your hand and we will help you. Let us begin."
  espeak-ng -s 150 -w "$out/speech.wav" "$text"
  sox "$out/speech.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$out/speech.f32"
fi
if [ -s "$out/speech.f32" ]; then export MORVEL_PIPELINE_F32="$out/speech.f32"; fi
exec "$build/bench_pipeline" "$@"
