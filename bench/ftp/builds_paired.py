#!/usr/bin/env python3
"""Two or more WexaFtpServer builds (and optionally pure-ftpd and vsftpd) on
one STOR or small-file figure, in alternating paired runs: every round runs
each server once, the first turn moving round by round, so that a drift of
a shared machine meets every build alike. Prints each run and the medians
of the speed and of the server's CPU time (its own control group): seconds
per GiB for STOR, microseconds per file for the 4 KiB files.

  STOR: curl -T of a --size-mib file into up/, over the file the last run
  left (as ftp_vs_peers.py does), or into a removed one with --fresh (the
  old file's pages are then not freed by the upload's truncation).
  small: 8 sessions fetching 4 KiB files with a fresh PASV each, --seconds
  long, as in ftp_vs_peers.py.

Usage: builds_paired.py --bin A/bin --bin B/bin [--env 'NAME=VALUE ...' per --bin]
                        [--figure STOR|small] [--runs 9] [--fresh] [--peers]
Cores as ftp_vs_peers.py (WEXA_BENCH_SERVER_CPUS / WEXA_BENCH_CLIENT_CPUS; the small figure's
8 sessions on WEXA_BENCH_PARALLEL_CLIENT_CPUS).
Needs root. Not run by ctest.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ftp_vs_peers as peers  # noqa: E402
import wexa_instance  # noqa: E402  (on the path ftp_vs_peers set)
from procstat import CpuGroup  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True, help="folder of a WexaFtpServer build; repeat")
    ap.add_argument("--env", action="append", default=[], help="environment of the --bin of the same place")
    ap.add_argument("--figure", choices=("STOR", "small"), default="STOR")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--fresh", action="store_true", help="STOR into a target removed first")
    ap.add_argument("--peers", action="store_true", help="pure-ftpd and vsftpd in the same rounds")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root")

    work = tempfile.mkdtemp(prefix="ftppaired-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    peers.ROOT = root = os.path.join(work, "root")
    for folder in ("up", "small"):
        os.makedirs(os.path.join(root, folder))
    os.chmod(os.path.join(root, "up"), 0o777)
    big = os.path.join(work, "big.bin")  # outside the served tree
    block = os.urandom(1 << 20)
    with open(big, "wb") as f:
        for _ in range(args.size_mib if args.figure == "STOR" else 0):
            f.write(block)
    for i in range(1000):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    pem = peers.make_cert(work)

    servers, groups = [], {}
    try:
        for i, folder in enumerate(args.bin):
            wexa_instance.SERVER = os.path.join(os.path.abspath(folder), "WexaFtpServer")
            saved = dict(os.environ)
            for pair in (args.env[i].split() if i < len(args.env) else []):
                name, _, value = pair.partition("=")
                os.environ[name] = value
            try:
                server = peers.Wexa(root, pem)
            finally:
                os.environ.clear()
                os.environ.update(saved)
            server.name = "%d:%s" % (i, folder)
            servers.append(server)
        if args.peers:
            servers.append(peers.PureFtpd(work, root, pem))
            servers.append(peers.Vsftpd(work, root))
        for server in servers:
            groups[server.name] = CpuGroup("paired-%d" % len(groups), server.pids())

        def cpu(server):
            used = groups[server.name].usage()
            return used if used is not None else peers.cpu_ticks(server.pids()) / os.sysconf("SC_CLK_TCK")

        results = {server.name: [] for server in servers}
        for i in range(args.runs):
            for server in servers[i % len(servers):] + servers[:i % len(servers)]:
                peers.warm_up_logon(server)
                if args.figure == "STOR":
                    target = os.path.join(root, "up", "stor-%s.bin" % server.name.split(":")[0])
                    url_name = os.path.basename(target)
                    if args.fresh and os.path.exists(target):
                        os.unlink(target)
                    before = cpu(server)
                    speed = float(peers.curl(["-u", "%s:%s" % (server.user, server.password), "-T", big, "-w",
                                              "%{speed_upload}", "ftp://127.0.0.1:%d/up/%s" % (server.port, url_name)]))
                    used = (cpu(server) - before) * 1024 / args.size_mib
                    if os.path.getsize(target) != os.path.getsize(big):
                        raise RuntimeError("%s stored %d bytes" % (server.name, os.path.getsize(target)))
                    results[server.name].append((speed / 1e6, used))
                else:
                    before = cpu(server)
                    rate, errors = peers.small_files(server, args.seconds)
                    used = (cpu(server) - before) / max(1.0, rate * args.seconds) * 1e6
                    results[server.name].append((rate, used, errors))
                print("run %d %-24s %s" % (i, server.name, " ".join("%.3f" % v for v in results[server.name][-1])),
                      flush=True)
    finally:
        for server in servers:
            server.stop()
        for group in groups.values():
            group.remove()
        shutil.rmtree(work, ignore_errors=True)

    unit = ("MB/s", "CPU s per GiB") if args.figure == "STOR" else ("files/s", "CPU us per file")
    print("\n%s, median of %d paired runs (server cpus %s, client cpus %s)%s"
          % (args.figure, args.runs, peers.SERVER_CPUS,
             peers.CLIENT_CPUS if args.figure == "STOR" else peers.PARALLEL_CLIENT_CPUS,
             ", fresh target" if args.fresh and args.figure == "STOR" else ""))
    print("%-28s %12s %16s" % (("server",) + unit))
    for name, runs in results.items():
        if runs:
            print("%-28s %12.1f %16.3f" % (name, statistics.median(r[0] for r in runs),
                                           statistics.median(r[1] for r in runs)))


if __name__ == "__main__":
    main()
