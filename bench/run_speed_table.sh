#!/bin/sh
# The whole speed table in one run: WexaFtp against the best Debian peer for
# every figure (FTP, FTPS, 4 KiB files, parallel transfers against vsftpd and
# pure-ftpd; HTTP against nginx, with and without authentication; SFTP with
# stock OpenSSH sftp against sshd), medians of --runs, each peer's
# configuration and the machine's load printed. Every peer is installed and
# started by the scripts themselves; needs root. Not run by ctest.
#
# Usage: bench/run_speed_table.sh [--bin BUILD/bin] [--runs 3] [--size-mib 1024] [--part-mib 256] [--out DIR]
# The full output of each script lands in DIR (default: a new folder under
# /tmp); the summary at the end gathers the ratio rows.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../build/bin"
runs=3
size=1024
part=256
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --size-mib) size=$2; shift 2 ;;
        --part-mib) part=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "run as root (the peers need it)" >&2; exit 2; }
bin=$(cd "$bin" && pwd)
[ -x "$bin/WexaFtpServer" ] || { echo "no WexaFtpServer in $bin" >&2; exit 2; }
[ -n "$out" ] || out=$(mktemp -d /tmp/wexa-speed-table-XXXXXX)
mkdir -p "$out"

load() { printf '%s  load average %s\n' "$(date -u +%H:%M:%S)" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "WexaFtp speed table: $bin, medians of $runs, ${size} MiB files, ${part} MiB parallel parts, $(nproc) cores"
echo "commit: $(git -C "$here/.." describe --always --dirty 2>/dev/null || echo unknown)"
load | tee "$out/load.txt"

status=0
run() {
    name=$1
    shift
    echo
    echo "##### $name: $*"
    { python3 "$@" 2>&1; echo $? > "$out/$name.rc"; } | tee "$out/$name.txt"
    [ "$(cat "$out/$name.rc")" = 0 ] || status=1
    load | tee -a "$out/load.txt"
}

run ftp "$here/ftp/ftp_vs_peers.py" --bin "$bin" --runs "$runs" --size-mib "$size" --part-mib "$part" \
    --only RETR,STOR,FTPS,small,parallel,parallelSTOR
run http "$here/http/http_vs_nginx.py" --bin "$bin" --runs "$runs" --size-mib "$size"
run sftp "$here/sftp/sftp_vs_openssh.py" --bin "$bin" --runs "$runs" --size-mib "$size" --pairs stock

echo
echo "##### Summary (ours / best peer; ratio >= 1.0: WexaFtp at least as good)"
grep -E '^(RETR|STOR|FTPS|4 KiB|  425|16 parallel|  server CPU|  client cores)' "$out/ftp.txt" || true
awk '/^Basic authentication|^No authentication/ { print; next }
     /MiB download|keep-alive|p99 latency|server CPU per/ { print }' "$out/http.txt" || true
grep -E '^  (get|put) ' "$out/sftp.txt" || true
echo
echo "load during the run:"
cat "$out/load.txt"
echo "full output: $out"
exit $status
