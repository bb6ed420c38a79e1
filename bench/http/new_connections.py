#!/usr/bin/env python3
"""New HTTP connections: WexaFtp's HTTP server against nginx, configured as in
http_vs_nginx.py, with Basic authentication on both and with none.

  First replies of a burst of 64 new connections (one 4 KiB GET each) while
  16 keep-alive connections keep the server busy (wrk): the median and the
  slowest, medians over the rounds. This is the tail that wrk's 64
  connections see when a run starts.
  Server CPU per new connection (user and system), over bursts without other
  load, read from /proc.

Usage: new_connections.py [--bin BUILD/bin] [--rounds 5]
Needs nginx and wrk (installed with apt-get when missing). Not run by ctest.
"""
import argparse
import base64
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import http_vs_nginx as h  # noqa: E402
from http_vs_nginx import CLIENT_CPUS, SERVER_CPUS, pinned, wexa_instance  # noqa: E402
from procstat import descendants  # noqa: E402

BURST = 64


def split_cpus(cpus):
    """The client cores as a list: wrk gets all but the last, the burst the last."""
    out = []
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def request(cred):
    head = "GET /small/f00000.bin HTTP/1.1\r\nHost: bench\r\n"
    if cred:
        head += "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % cred).encode()).decode()
    return (head + "\r\n").encode()


def burst(port, cred):
    """Opens BURST connections at once, one request each; ms to each first reply."""
    req = request(cred)
    sel = selectors.DefaultSelector()
    socks = []
    t0 = time.perf_counter()
    for _ in range(BURST):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [b""])
        socks.append(s)
    latencies = []
    deadline = time.time() + 30
    while len(latencies) < BURST:
        if time.time() > deadline:
            raise RuntimeError("burst: %d of %d replies in 30 s" % (len(latencies), BURST))
        for key, _ in sel.select(1):
            data = key.fileobj.recv(65536)
            key.data[0] += data
            head, sep, body = key.data[0].partition(b"\r\n\r\n")
            if not data or (sep and len(body) >= 4096):
                if not head.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError("burst: %r" % head[:80])
                latencies.append((time.perf_counter() - t0) * 1000)
                sel.unregister(key.fileobj)
    for s in socks:
        s.close()
    latencies.sort()
    return latencies[len(latencies) // 2], latencies[-1]


def cpu_ticks(pids):
    user = system = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
        except OSError:
            pass
    return user, system


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="folder of WexaFtpServer (build/bin)")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if args.bin:
        wexa_instance.SERVER = os.path.join(os.path.abspath(args.bin), "WexaFtpServer")
    if not shutil.which("wrk"):
        subprocess.run(["apt-get", "install", "-y", "wrk"], check=True, capture_output=True)
    cpus = split_cpus(CLIENT_CPUS)
    wrk_cpus = ",".join(map(str, cpus[:-1] or cpus))
    burst_cpu = str(cpus[-1])
    os.sched_setaffinity(0, {int(burst_cpu)})

    work = tempfile.mkdtemp(prefix="wexa-http-conn-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    files = os.path.join(work, "files")
    os.makedirs(files)
    h.make_files(files, 1, 10)
    inst = nginx = None
    try:
        inst, wexa_port = h.start_wexa(files)
        nginx, nginx_ports, nginx_conf = h.start_nginx(files, work)
        servers = {"wexa": ({m: wexa_port for m in h.MODES}, [inst.proc.pid]),
                   "nginx": (nginx_ports, [nginx.pid] + descendants(nginx.pid))}
        load_before = os.getloadavg()
        results = {}
        for mode in h.MODES:
            for name, (ports, pids) in servers.items():
                port, cred = ports[mode], h.credentials(name, mode)
                burst(port, cred)  # the first logon's slow hash, and warm caches
                header = ["-H", "Authorization: Basic " + base64.b64encode(("%s:%s" % cred).encode()).decode()] \
                    if cred else []
                p50s, maxes = [], []
                for _ in range(args.rounds):
                    busy = subprocess.Popen(pinned(wrk_cpus, ["wrk", "-t2", "-c16", "-d3s"] + header +
                                                   ["http://127.0.0.1:%d/small/f00000.bin" % port]),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(1)
                    p50, slowest = burst(port, cred)
                    p50s.append(p50)
                    maxes.append(slowest)
                    busy.wait(10)
                ticks = os.sysconf("SC_CLK_TCK")
                before = cpu_ticks(pids)
                bursts = 30
                for _ in range(bursts):
                    burst(port, cred)
                after = cpu_ticks(pids)
                n = bursts * BURST
                results[(name, mode)] = (statistics.median(p50s), statistics.median(maxes),
                                         (after[0] - before[0]) * 1e6 / ticks / n,
                                         (after[1] - before[1]) * 1e6 / ticks / n)
        load_after = os.getloadavg()
        print("--- nginx configuration%s" % nginx_conf)
        print(inst.shown_config)
        print("\nNew HTTP connections on loopback, %d rounds (server cpus %s, wrk cpus %s, burst cpu %s)"
              % (args.rounds, SERVER_CPUS, wrk_cpus, burst_cpu))
        print("load average (1, 5, 15 min): %.1f %.1f %.1f before, %.1f %.1f %.1f after, on %d cores"
              % (load_before + load_after + (os.cpu_count(),)))
        for mode in h.MODES:
            w, n = results[("wexa", mode)], results[("nginx", mode)]
            print("\n%s" % ("Basic authentication on both (nginx: {SSHA} user file)" if mode == "auth" else
                            "No authentication on both (nginx: public server; WexaFtp: anonymous user)"))
            print("%-40s %12s %12s %8s" % ("", "WexaFtp", "nginx", "ratio"))
            for i, label in ((0, "burst of 64 under load, median reply"), (1, "burst of 64 under load, slowest")):
                print("%-40s %9.1f ms %9.1f ms %8.2f" % (label, w[i], n[i], n[i] / w[i] if w[i] else 0))
            for i, label in ((2, "CPU per new connection, user"), (3, "CPU per new connection, system")):
                print("%-40s %9.0f us %9.0f us %8.2f" % (label, w[i], n[i], n[i] / w[i] if w[i] else 0))
    finally:
        h.stop_servers(nginx, inst, work)


if __name__ == "__main__":
    main()
