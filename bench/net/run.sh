#!/bin/sh
# Loopback throughput of the plib sockets beside raw POSIX and openssl.
# Usage: bench/net/run.sh [build dir] [MiB per run] [runs]
set -eu
BUILD=${1:-build}
MIB=${2:-512}
RUNS=${3:-5}
BIN="$BUILD/bin/NetThroughputBench"
[ -x "$BIN" ] || cmake --build "$BUILD" --target NetThroughputBench
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$TMP/key.pem" -out "$TMP/cert.pem" \
    -days 1 -subj /CN=localhost >/dev/null 2>&1
# Sender and receiver are threads of one process (and the openssl peers its
# children), so they cannot be pinned apart; keep them on a fixed set of
# cores where there are enough, so runs are comparable.
if [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
    PIN="taskset -c 1-3"
else
    PIN=""
fi
$PIN "$BIN" --bytes "$MIB" --runs "$RUNS" --cert "$TMP/cert.pem" --key "$TMP/key.pem"
