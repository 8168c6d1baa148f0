#!/usr/bin/env bash
# Core Audio capture under Wine, fed by a PulseAudio server of the test's own (a private folder, a null
# sink "room"; no system-wide daemon is touched). A known tone plays into the sink; the Windows probe
# must hear it through the sink's monitor (Wine's microphone) with the right rate, level and pitch and
# without gaps, list the devices under the same ids every time, lose the monitor when the sink's module
# is unloaded mid-stream, open the default device while it is away and the same id again once it is back.
# Loopback: Wine 8 refuses it (0x88890003, see the README); when it does, that case is reported as not
# checkable here (the fake-device test covers the loopback road), and when it works it must hear the tone.
# Usage: wasapi_wine.sh PROBE.exe. Exit 77 when PulseAudio (or sox, or Wine) is not there to start.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
probe=$1
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for tool in pulseaudio pactl paplay sox wine; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

dir=$(mktemp -d /tmp/morvel-wasapi-XXXXXX)
server_pid="" player_pid="" probe_pid=""
cleanup() {
  for pid in $probe_pid $player_pid $server_pid; do kill "$pid" 2>/dev/null; done
  for pid in $probe_pid $player_pid $server_pid; do wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/run" "$dir/home"
export PULSE_SERVER="unix:$dir/native" XDG_RUNTIME_DIR="$dir/run"
pa() { pactl "$@" 2>>"$dir/pactl.log"; }

# The server runs in the foreground as this script's child, so it ends with the script whatever happens.
HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_STATE_PATH="$dir/home/state" \
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=file:"$dir/server.log" \
  --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  --load="module-null-sink sink_name=room" --load=module-always-sink &
server_pid=$!
up=""
for _ in $(seq 100); do
  if pa info >/dev/null; then up=1; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$up" ] || skip "PulseAudio did not start: $(tail -n 3 "$dir/server.log" 2>/dev/null)"

# Two minutes of a 440 Hz sine at half of full scale, played with a deep buffer so a busy machine does
# not starve the sink (that would be a gap of the player's, not of the capture's).
sox -n -r 44100 -c 2 -b 16 "$dir/tone.wav" synth 120 sine 440 vol 0.5 || skip "sox could not write the tone"
play() {
  paplay -d room --latency-msec=500 "$dir/tone.wav" 2>>"$dir/paplay.log" &
  player_pid=$!
}
play

# The probe's lines without the carriage returns of Windows' text mode.
run() { "$here/scripts/wine-run" "$probe" "$@" | sed -u 's/\r$//'; }

# Device lists: Wine's endpoints for the server, the same ids in every process.
list1=$(run list) || fail "the probe could not list devices"
list2=$(run list) || fail "the probe could not list devices a second time"
echo "$list1"
[ "$(printf '%s\n' "$list1" | sort)" = "$(printf '%s\n' "$list2" | sort)" ] ||
  fail "the devices or their ids changed between two runs"
mic_id=$(printf '%s\n' "$list1" | awk -F'\t' '$3 == "Monitor of Null Output" {print $2}')
out_id=$(printf '%s\n' "$list1" | awk -F'\t' '$3 == "PC sound: Null Output" {print $2}')
[ -n "$mic_id" ] || fail "no capture endpoint for the sink's monitor"
[ -n "$out_id" ] || fail "no loopback entry for the sink"
case $out_id in out:*) ;; *) fail "the output's id does not begin with out:" ;; esac

# The tone through the monitor, named and by default. Wine has no scheduler class for the capture thread:
# on a machine loaded to the full a 200 ms stall of the whole Wine process can still overrun the buffer.
# Such a stall is rare and passing, so each case gets three tries; a capture that loses sound by itself
# loses it every time.
tone() {  # tone ID WHAT
  local try
  for try in 1 2 3; do
    run tone "$1" 440 0.5 && return 0
    echo "NOTE: try $try of $2 did not hear the tone whole"
  done
  fail "$2 did not deliver the tone"
}
tone "$mic_id" "the monitor"
tone "" "the default capture device"

# The PC's own sound.
loop=$(run tone "$out_id" 440 0.5)
status=$?
echo "$loop"
if [ $status -ne 0 ]; then
  # The refusal is said in words, the code number last.
  if printf '%s\n' "$loop" | grep -q "^failed.*This PC's sound cannot be captured: the driver of this output does not let Windows record what it plays (Windows error 0x88890003)\.$"; then
    echo "NOTE: this Wine cannot capture loopback (0x88890003); the fake-device test covers that road"
  else
    fail "loopback capture failed"
  fi
fi

# The monitor taken away mid-stream, then brought back.
coproc PROBE { run lose "$mic_id" 2>&1; }
probe_pid=$PROBE_PID
expect() {  # expect PATTERN: reads the probe's lines until one matches (60 s at most per line)
  local line
  while IFS= read -r -t 60 line <&"${PROBE[0]}"; do
    echo "probe: $line"
    [[ $line =~ $1 ]] && return 0
    [[ $line =~ ^(bad|failed|refused) ]] && fail "$line"
  done
  fail "the probe never said: $1"
}
expect "^running"
module=$(pa list short modules | awk -F'\t' '$2 == "module-null-sink" && $3 ~ /sink_name=room/ {print $1}')
[ -n "$module" ] || fail "the null sink's module was not found"
pa unload-module "$module" || fail "the null sink could not be unloaded"
expect "^stopped	The microphone stopped. Check it is plugged in, then press Start.$"
expect "^not running$"
expect "^reopened	"
expect "^flowing$"
expect "^waiting$"
pa load-module module-null-sink sink_name=room >/dev/null || fail "the null sink could not be loaded again"
play
echo back >&"${PROBE[1]}"
expect "^back	Monitor of Null Output$"
expect "^flowing$"
wait "$probe_pid"
probe_pid=""
echo "PASS"
