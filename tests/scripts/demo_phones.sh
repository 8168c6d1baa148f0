#!/bin/sh
# scripts/demo says that this computer keeps phones out only while it does: before "Allow phones" it
# says how to let them in, as the program's banner does; after it (the consent record there) it says
# that they were let in, and neither it nor the banner says they are kept out. The demo runs from a copy
# of itself beside stand-ins for the set-up and the build (ctest runs once both are done, and a set-up
# inside a test would reach for the network and write into the source tree), with small models, a
# second of quiet, a port of its own and its demo folder in the test's own folder.
set -eu
src=$1 build=$2 maker=$3 work=$4
rm -rf "$work"
mkdir -p "$work/models" "$work/home" "$work/config" "$work/state" "$work/run"
"$maker" orsek "$work/models/orsek.gguf" --size tiny --seed 7 plain=1 >/dev/null
"$maker" orsek-mm "$work/models/orsek-mm.gguf" --size tiny --seed 7 ears.out=256 >/dev/null
sox -n -r 16000 -c 1 -b 16 "$work/quiet.wav" trim 0 1
mkdir -p "$work/tree/scripts"
cp "$src/scripts/demo" "$work/tree/scripts/demo"
for step in setup build; do printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/$step"; done
chmod +x "$work/tree/scripts/"*

fails=0
check() {  # check WHAT FILE PATTERN: the pattern is in the file (WHAT says which way)
  if [ "$1" = has ] && ! grep -qF "$3" "$2"; then echo "FAIL: missing \"$3\""; fails=$((fails + 1)); fi
  if [ "$1" = lacks ] && grep -qF "$3" "$2"; then echo "FAIL: has \"$3\""; fails=$((fails + 1)); fi
}

run_demo() {  # run_demo OUT: the demo until its banner, then Ctrl-C's SIGINT
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" LANG=C.UTF-8 HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
    XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" MORVEL_BUILD="$build" MORVEL_DEMO_MODELS="$work/models" \
    MORVEL_DEMO_WAV="$work/quiet.wav" MORVEL_DEMO_OPEN=0 MORVEL_DEMO_PORT="$port" \
    "$work/tree/scripts/demo" >"$1" 2>&1 </dev/null &
  pid=$!
  i=0
  until grep -q "Press Ctrl-C to stop Morvel" "$1"; do
    i=$((i + 1))
    if [ $i -gt 3000 ] || ! kill -0 $pid 2>/dev/null; then echo "FAIL: no banner"; cat "$1"; kill $pid 2>/dev/null; return 1; fi
    sleep 0.1
  done
  kill -INT $pid
  wait $pid || true
}

# Before "Allow phones".
run_demo "$work/before.txt"
check has "$work/before.txt" "This computer keeps phones out until you let them in"
check has "$work/before.txt" "  Phones: this computer keeps them out until you allow them"

# After it: the consent record the program writes.
mkdir -p "$work/config/morvel"
printf 'phones may reach Morvel\n' >"$work/config/morvel/phones-allowed"
run_demo "$work/after.txt"
check lacks "$work/after.txt" "keeps phones out"
check lacks "$work/after.txt" "keeps them out"
check has "$work/after.txt" "Phones on the same Wi-Fi were let in before"

if [ $fails -gt 0 ]; then
  echo "--- before ---"; cat "$work/before.txt"; echo "--- after ---"; cat "$work/after.txt"
  exit 1
fi
echo "2 passed, 0 failed"
