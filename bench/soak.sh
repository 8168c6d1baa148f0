#!/usr/bin/env bash
# scripts/bench soak [--minutes N] [--threads N] [--size full|tiny] [--orsek] [--old-voice] [--busy N] [--keep]:
# replays spoken Korean through morvel for N minutes (10 by default) with synthetic models (full size by
# default) at 4 members, on the program's default road: Whisper hears, Gemma translates, the Sirel voice
# engine speaks, with a listener that asks for sound. --orsek hears and translates with Orsek instead;
# --old-voice (Orsek's road) speaks with Orsek's own voice. --busy N runs N busy loops at normal priority
# beside the program for the whole run, as other programs on a shared PC would. Every 10 s it samples the
# process's resident memory and how far the interpreter lags behind the sound (a heard piece's log time
# minus the end of its sound on the replay's clock). Headlines: soak_rss_growth_mb (mean of the last minute
# minus mean of the first), soak_max_lag_s (largest lag of a heard piece), soak_sentences_said, and what
# was dropped: cuts not heard for want of speech (soak_cuts_dropped), pieces heard as nothing
# (soak_pieces_empty), voice failures (soak_voice_failed), and what the stop still found waiting: pieces not
# heard (soak_unheard_at_stop) and sentences written as heard (soak_untranslated_at_stop). Sound that the
# interpreter has not taken yet stays in memory, so a run that falls behind also grows by about 64 kB per
# second of lag; --size tiny (the demo's models, which keep up) tells that apart from a leak.
# MORVEL_BIN names another program to run in place of BUILD_DIR/morvel: bench/morvel-wine runs the
# Windows program under Wine.
set -euo pipefail
build=${1:?usage: soak.sh BUILD_DIR [--minutes N] [--threads N] [--size full|tiny] [--orsek] [--old-voice] [--busy N] [--keep]}
shift
minutes=10
threads=4
size=full
keep=0
old_voice=0
orsek=0
busy=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    --threads) threads=${2:?--threads needs a number}; shift 2 ;;
    --size) size=${2:?--size needs full or tiny}; shift 2 ;;
    --keep) keep=1; shift ;;
    --old-voice) old_voice=1; orsek=1; shift ;;
    --orsek) orsek=1; shift ;;
    --busy) busy=${2:?--busy needs a number}; shift 2 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] || { echo "soak: --minutes takes a whole number >= 1" >&2; exit 2; }
[ "$size" = full ] || [ "$size" = tiny ] || { echo "soak: --size takes full or tiny" >&2; exit 2; }
[[ "$threads" =~ ^[0-9]+$ ]] && [ "$threads" -ge 1 ] || { echo "soak: --threads takes a whole number >= 1" >&2; exit 2; }
[[ "$busy" =~ ^[0-9]+$ ]] || { echo "soak: --busy takes a whole number" >&2; exit 2; }

maker="$build/morvel-make-models"
morvel="${MORVEL_BIN:-$build/morvel}"
[ -x "$maker" ] || { echo "soak: $maker is not built" >&2; exit 1; }
[ -x "$morvel" ] || { echo "soak: $morvel is not built" >&2; exit 1; }
cores=$(nproc)

# ---- synthetic models, kept in the build folder between runs ------------------------------------------
models="$build/soak-models/$size"
mkdir -p "$models"
stale() { [ ! -s "$1" ] || [ "$maker" -nt "$1" ]; }
mm_opts=()
[ "$size" = tiny ] && mm_opts=(ears.out=256)
if [ "$orsek" = 1 ] && stale "$models/orsek.gguf"; then
  echo "soak: writing $size orsek.gguf"
  "$maker" orsek "$models/orsek.gguf" --size "$size" --seed 11 plain=1 >/dev/null
fi
if [ "$orsek" = 1 ] && stale "$models/orsek-mm.gguf"; then
  echo "soak: writing $size orsek-mm.gguf (ears and own voice)"
  "$maker" orsek-mm "$models/orsek-mm.gguf" --size "$size" --seed 11 "${mm_opts[@]}" >/dev/null
fi
if [ "$orsek" = 0 ] && stale "$models/gemma.gguf"; then
  echo "soak: writing $size gemma.gguf"
  "$maker" gemma "$models/gemma.gguf" --size "$size" --seed 11 plain=1 >/dev/null
fi
if [ "$orsek" = 0 ] && stale "$models/whisper.bin"; then
  echo "soak: writing $size whisper.bin"
  "$maker" whisper "$models/whisper.bin" --size "$size" --seed 11 >/dev/null
fi
if [ "$old_voice" = 0 ] && { stale "$models/sirel/config.json" || stale "$models/sirel/voices/orlend.safetensors"; }; then
  echo "soak: writing the $size Sirel voice folder"
  "$maker" sirel "$models/sirel" --size "$size" --seed 11 voice=orlend >/dev/null
fi
if stale "$models/silero_vad.safetensors"; then
  "$maker" vad-loudness "$models/silero_vad.safetensors" >/dev/null
fi

# ---- a long WAV of spoken Korean -----------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-soak-XXXXXX")
pid=""
reader=""
loops=()
finish() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null || true
  for l in "${loops[@]}"; do kill "$l" 2>/dev/null || true; done
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "soak: kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT
sentences=(
  "안녕하세요. 오늘 회의를 시작하겠습니다."
  "모두 와 주셔서 정말 감사합니다."
  "먼저 지난주에 한 일을 간단히 말씀드리겠습니다."
  "새로운 계획은 다음 달부터 시작됩니다."
  "질문이 있으시면 언제든지 물어보세요."
  "잠시 쉬었다가 다시 이야기하겠습니다."
)
parts=()
i=0
for s in "${sentences[@]}"; do
  espeak-ng -v ko -s 150 -w "$work/raw$i.wav" "$s"
  sox "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/s$i.wav" pad 0.8 1.6
  parts+=("$work/s$i.wav")
  i=$((i + 1))
done
sox "${parts[@]}" "$work/round.wav"
round=$(soxi -D "$work/round.wav")
repeats=$(awk -v r="$round" -v m="$minutes" 'BEGIN { n = int((m * 60 + 30) / r); print (n < 1 ? 0 : n) }')
sox "$work/round.wav" "$work/talk.wav" repeat "$repeats"
road="Whisper, Gemma and Sirel"
[ "$orsek" = 1 ] && road="Orsek and Sirel"
[ "$old_voice" = 1 ] && road="Orsek and his own voice"
echo "soak: $(soxi -D "$work/talk.wav") s of speech (a ${round} s round, $((repeats + 1)) times); ${minutes} min, $size models ($road), ${threads} members, ${busy} busy loops, ${cores} cores"

voice_args=(--old-voice)
[ "$old_voice" = 0 ] && voice_args=(--voice-dir "$models/sirel")
if [ "$orsek" = 1 ]; then
  road_args=(--model "$models/orsek.gguf" --mm "$models/orsek-mm.gguf" --no-gemma --no-whisper)
else
  road_args=(--gemma "$models/gemma.gguf" --whisper "$models/whisper.bin")
fi

# ---- other work on the machine: busy loops at normal priority for the whole run -------------------------
for ((b = 0; b < busy; b++)); do
  (trap - EXIT; while :; do :; done) &
  loops+=($!)
done

# ---- run ----------------------------------------------------------------------------------------------
for d in home config state data run tmp; do mkdir -p "$work/$d"; done
# The program's output as it wrote it, and read back without carriage returns (the Windows program, run
# under Wine through a MORVEL_BIN wrapper, ends its lines with CR LF).
out="$work/morvel.out"
log="$work/morvel.log"
refresh_log() { tr -d '\r' <"$out" >"$log"; }
: >"$out"  # there before the program's own redirection makes it
env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" LANG=C.UTF-8 \
  "$morvel" "${road_args[@]}" --vad "$models/silero_vad.safetensors" \
  --wav "$work/talk.wav" "${voice_args[@]}" --port 0 --threads "$threads" --no-transcript --no-browser \
  >"$out" 2>"$work/morvel.err" &
pid=$!

port=""
# Full-size files load for minutes on a busy machine: the banner may take up to 15 minutes.
banner_by=$((SECONDS + 900))
while [ "$SECONDS" -lt "$banner_by" ]; do
  refresh_log
  port=$(sed -n 's|^  This computer: http://localhost:\([0-9]*\)/screen$|\1|p' "$log" | head -n1)
  [ -n "$port" ] && grep -Eq "^(Close Morvel's window to stop|Press Ctrl-C to stop Morvel)\.$" "$log" && break
  port=""
  kill -0 "$pid" 2>/dev/null || { echo "soak: morvel ended before its banner"; refresh_log; cat "$log" "$work/morvel.err"; exit 1; }
  sleep 0.2
done
[ -n "$port" ] || { echo "soak: no banner within 15 minutes"; exit 1; }
echo "soak: morvel runs on port $port (pid $pid); load average $(cut -d' ' -f1-3 /proc/loadavg)"

# A listener that asks for sound, so the voice speaks as it would for a phone.
(
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /events?audio=1 HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
  cat <&3 >"$work/events.txt"
) &
reader=$!

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0; }
# Lags of the heard pieces logged so far: "STAMP  heard A-B s (...)" -> STAMP - B, one per line.
lags() {
  awk '/^ *[0-9]+\.[0-9]+  heard [0-9.]+-[0-9.]+ s \(/ {
         split($3, ab, "-"); printf "%.2f\n", $1 - ab[2] }' "$log"
}

samples="$work/samples.txt"
: >"$samples"
start=$(date +%s.%N)
total=$((minutes * 60))
printf "%8s %10s %8s %8s\n" "t_s" "rss_mb" "pieces" "max_lag_s"
seen=0
for ((t = 10; t <= total; t += 10)); do
  # Sleep to t seconds after the start, so late wake-ups do not add up.
  now=$(date +%s.%N)
  wait_s=$(awk -v s="$start" -v n="$now" -v t="$t" 'BEGIN { w = s + t - n; print (w > 0 ? w : 0) }')
  sleep "$wait_s"
  kill -0 "$pid" 2>/dev/null || { echo "soak: morvel ended early"; refresh_log; tail -n 40 "$log"; cat "$work/morvel.err"; exit 1; }
  rss=$(rss_kb)
  refresh_log
  all=$(lags)
  count=$(printf "%s" "$all" | grep -c . || true)
  window=$(printf "%s\n" "$all" | tail -n +"$((seen + 1))" | awk 'NF { if ($1 > m) m = $1 } END { printf "%.2f", m + 0 }')
  seen=$count
  echo "$t $rss $window" >>"$samples"
  printf "%8d %10.1f %8d %8s\n" "$t" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$count" "$window"
done

# Ctrl-C: the stop both programs take (the Windows one under Wine too; it has no SIGTERM).
kill -INT "$pid"
code=0
wait "$pid" || code=$?
pid=""
refresh_log
echo "soak: morvel ended with code $code after Ctrl-C; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# How the interpreter spent its time, in its own words (its last report).
grep '^ *[0-9.]*  time, the whole ' "$log" | tail -n 1 | cut -c1-400 || true

said=$(grep -c '^ *[0-9.]*  said [0-9]*: ' "$log" || true)
ready=$(grep -c '^ *[0-9.]*  ready [0-9]* (' "$log" || true)
sound_events=$(grep -c '^event: sp$' "$work/events.txt" 2>/dev/null || true)
cuts_dropped=$(grep -c '^ *[0-9.]*  no speech in .*: not heard$' "$log" || true)
pieces_empty=$(grep -c '^ *[0-9.]*  heard [0-9.]*-[0-9.]* s (.*): $' "$log" || true)
voice_failed=$(grep -c '^ *[0-9.]*  voice failed on ' "$log" || true)
# What the stop found still waiting: pieces cut but not heard, sentences written as heard untranslated.
unheard_at_stop=$(sed -n 's/^ *[0-9.]*  \([0-9]*\) pieces were not heard before the stop$/\1/p' "$log" | tail -n 1)
untranslated_at_stop=$(grep -c '^ *[0-9.]*  [0-9]* was not translated before the stop' "$log" || true)
grep '^ *[0-9.]*  workers: ' "$log" | tail -n 5 || true
awk -v total="$total" -v cores="$cores" -v said="$said" -v sp="$sound_events" -v pieces="$seen" -v busy="$busy" \
  -v ready="$ready" -v dropped="$cuts_dropped" -v empty="$pieces_empty" -v failed="$voice_failed" \
  -v unheard="${unheard_at_stop:-0}" -v untranslated="$untranslated_at_stop" '
  { t[NR] = $1; r[NR] = $2; l[NR] = $3 }
  END {
    f = 0; nf = 0; la = 0; nl = 0; m = 0
    for (i = 1; i <= NR; i++) {
      if (t[i] <= 60) { f += r[i]; nf++ }
      if (t[i] > total - 60) { la += r[i]; nl++ }
      if (l[i] > m) m = l[i]
    }
    printf "cores %d\n", cores
    printf "busy_loops %d\n", busy
    printf "soak_pieces_heard %d\n", pieces
    printf "soak_sentences_ready %d\n", ready
    printf "soak_sentences_said %d\n", said
    printf "soak_cuts_dropped %d\n", dropped
    printf "soak_pieces_empty %d\n", empty
    printf "soak_voice_failed %d\n", failed
    printf "soak_unheard_at_stop %d\n", unheard
    printf "soak_untranslated_at_stop %d\n", untranslated
    printf "soak_sound_events %d\n", sp
    printf "soak_rss_first_min_mb %.1f\n", (nf ? f / nf : 0) / 1024
    printf "soak_rss_last_min_mb %.1f\n", (nl ? la / nl : 0) / 1024
    printf "soak_rss_growth_mb %.1f\n", ((nl ? la / nl : 0) - (nf ? f / nf : 0)) / 1024
    printf "soak_max_lag_s %.2f\n", m
  }' "$samples"
[ "$code" = 0 ] || exit 1
