#!/bin/sh
# Runs a Windows update test under Wine against tests/scripts/https_test_server.py: makes a certificate
# authority and a server certificate for 127.0.0.1 for this run (openssl), starts the server on a free
# port over a folder of its own, and tells the test where both are (Wine sees / as Z:), with a second
# authority of the same name that signed nothing. The keys are RSA: with P-256 keys Wine's chain check
# now and then (about one run in fifteen here) found the server's chain's signature bad (TRUST_E_CERT_SIGNATURE).
# Usage: wine_https_test.sh SOURCE_DIR TEST.exe [ARGUMENTS...]
set -e
src=$1
test=$2
shift 2
command -v python3 >/dev/null 2>&1 || { echo "SKIP: python3 is not installed"; exit 77; }
command -v openssl >/dev/null 2>&1 || { echo "SKIP: openssl is not installed"; exit 77; }
# Wine's WinHTTP matches no IP address in a certificate, so the server is reached by the name localhost,
# which a bare system without /etc/hosts cannot resolve.
getent hosts localhost >/dev/null 2>&1 || { echo "SKIP: the name localhost does not resolve here (no /etc/hosts entry)"; exit 77; }
work=$(mktemp -d)
server=
finish() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/root"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 2 -subj "/CN=Morvel test authority $$" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -out "$work/other.pem" \
  -days 2 -subj "/CN=Morvel test authority $$" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/leaf.key" -out "$work/leaf.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$work/ext.cnf"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/leaf.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null
# The server sends its authority's certificate after its own, as servers send their chains.
cat "$work/leaf.pem" "$work/ca.pem" >"$work/chain.pem"
python3 "$src/tests/scripts/https_test_server.py" "$work/root" "$work/chain.pem" "$work/leaf.key" "$work/port" &
server=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "the test server did not start"; exit 1; }
MORVEL_UPDATE_TEST_HOST="localhost:$(cat "$work/port")" MORVEL_TEST_SERVER_ROOT="Z:$work/root" \
  MORVEL_TEST_AUTHORITY="Z:$work/ca.pem" MORVEL_TEST_OTHER_AUTHORITY="Z:$work/other.pem" "$src/scripts/wine-run" "$test" "$@"
