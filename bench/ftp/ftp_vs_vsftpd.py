#!/usr/bin/env python3
"""FTP server benchmark: WexaFtp's FTP server against vsftpd, in one run on
loopback with the same clients.

  RETR and STOR of a 1 GiB file (curl), 500 sequential sessions of
  login + LIST + QUIT (python ftplib), and 1000 concurrent idle control
  connections (memory of the server per connection, PSS).

Usage: ftp_vs_vsftpd.py [--bin BUILD/bin] [--runs 3] [--size-mib 1024]
Needs root for vsftpd (installed with apt-get when missing). Not run by ctest.
"""
import argparse
import ftplib
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "bench", "bench-password"


def cores():
    n = os.cpu_count() or 2
    if n >= 8:
        return "0-3", "4-7"
    if n >= 4:
        return "0-1", "2-3"
    return "0", str(n - 1)


SERVER_CPUS, CLIENT_CPUS = cores()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def descendants(root):
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


class Wexa:
    name = "WexaFtp"

    def __init__(self, bin_dir, root):
        self.user, self.password, self.upload_dir = USER, PASSWORD, "up"
        self.proc = subprocess.Popen(
            ["taskset", "-c", SERVER_CPUS, os.path.join(bin_dir, "FtpTestServer"), "--root", root, "--user", USER,
             "--pass", PASSWORD, "--ports", "40000-48000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.pid = self.proc.pid

    def pids(self):
        return [self.pid]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Vsftpd:
    name = "vsftpd"

    def __init__(self, work, root):
        if not shutil.which("vsftpd"):
            subprocess.run(["apt-get", "install", "-y", "vsftpd"], check=True,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.user, self.password, self.upload_dir = "anonymous", "bench@", "up"
        self.port = free_port()
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "anonymous_enable=YES", "local_enable=NO",
                "anon_root=%s" % root, "no_anon_password=YES", "write_enable=YES", "anon_upload_enable=YES",
                "anon_mkdir_write_enable=YES", "anon_other_write_enable=YES", "anon_umask=022",
                "pasv_enable=YES", "pasv_min_port=50000", "pasv_max_port=58000", "max_clients=5000",
                "max_per_ip=5000", "xferlog_enable=NO", "dirmessage_enable=NO", "use_localtime=NO",
                "connect_from_port_20=NO", "secure_chroot_dir=/var/run/vsftpd/empty", "idle_session_timeout=600",
                "data_connection_timeout=600", "pam_service_name=vsftpd", ""]))
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "vsftpd", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.pid = self.proc.pid

    def pids(self):
        return descendants(self.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def curl(args):
    r = subprocess.run(["taskset", "-c", CLIENT_CPUS, "curl", "-sS", "--max-time", "300"] + args,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("curl failed: %s %s" % (r.returncode, r.stderr))
    return r.stdout


def retr(server, name):
    url = "ftp://127.0.0.1:%d/%s" % (server.port, name)
    return float(curl(["-u", "%s:%s" % (server.user, server.password), "-o", "/dev/null", "-w",
                       "%{speed_download}", url]))


def stor(server, local):
    url = "ftp://127.0.0.1:%d/%s/stor-%s.bin" % (server.port, server.upload_dir, server.name)
    return float(curl(["-u", "%s:%s" % (server.user, server.password), "-T", local, "-w", "%{speed_upload}", url]))


def sessions(server, count):
    start = time.perf_counter()
    for _ in range(count):
        f = ftplib.FTP()
        f.connect("127.0.0.1", server.port, timeout=30)
        f.login(server.user, server.password)
        f.retrlines("LIST", lambda line: None)
        f.quit()
    return count / (time.perf_counter() - start)


def idle_memory(server, count):
    base = pss_kib(server.pids())
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.recv(1024)  # the greeting: the connection is served
        socks.append(s)
    time.sleep(1.0)
    loaded = pss_kib(server.pids())
    for s in socks:
        s.close()
    return (loaded - base) / count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("WEXA_BIN_DIR", os.path.join(os.path.dirname(__file__),
                                                                                 "../../build/bin")))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--sessions", type=int, default=500)
    ap.add_argument("--idle", type=int, default=1000)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (vsftpd needs it)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    work = tempfile.mkdtemp(prefix="ftpbench-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.mkdir(root)
    up = os.path.join(root, "up")
    os.mkdir(up)
    os.chmod(up, 0o777)
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1 << 20))
    for i in range(20):
        with open(os.path.join(root, "file%02d.txt" % i), "w") as f:
            f.write("x" * (i * 100))

    results = {}
    try:
        for factory in (lambda: Wexa(args.bin, root), lambda: Vsftpd(work, root)):
            server = factory()
            try:
                r = {}
                r["RETR MB/s"] = statistics.median(retr(server, "big.bin") / 1e6 for _ in range(args.runs))
                r["STOR MB/s"] = statistics.median(stor(server, big) / 1e6 for _ in range(args.runs))
                r["sessions/s"] = statistics.median(sessions(server, args.sessions) for _ in range(args.runs))
                r["KiB/idle conn"] = idle_memory(server, args.idle)
                results[server.name] = r
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%-14s %12s %12s %10s" % ("figure", "WexaFtp", "vsftpd", "ratio"))
    for key in ("RETR MB/s", "STOR MB/s", "sessions/s", "KiB/idle conn"):
        w, v = results["WexaFtp"][key], results["vsftpd"][key]
        # Ratio >= 1.0 means WexaFtp does at least as well (memory: less is better).
        ratio = (v / w if w else float("inf")) if key.startswith("KiB") else (w / v if v else float("inf"))
        print("%-14s %12.1f %12.1f %10.2f" % (key, w, v, ratio))


if __name__ == "__main__":
    main()
