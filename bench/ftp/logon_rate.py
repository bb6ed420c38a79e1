#!/usr/bin/env python3
"""First logons of many users: 1,000 distinct users each log on once (USER,
PASS, QUIT, one connection each) with 16 client workers, against a real
WexaFtpServer instance (its users stored in the form it writes itself) and
against vsftpd from Debian with the same 1,000 users as system accounts
checked through PAM (their passwords hashed by the system, yescrypt on
Debian 12). Prints the logon rate of each, the ratio (>= 1.0: WexaFtp logs
on at least as fast), and the server CPU time per logon (vsftpd's forked
session processes included).

vsftpd runs as its own users would tune it for logon rate: no seccomp
sandbox (it kills sessions on this libc and kernel), no network namespace
per session (isolate_network=NO); its configuration is
printed. The flood rule of WexaFtp would ban the client: the instance's
settings raise it.

The system accounts (wxlb0000 ...) are made at the start with newusers and
removed at the end, whatever happens in between.

Usage: logon_rate.py [--bin BUILD/bin] [--users 1000] [--workers 16] [--runs 1]
Needs root. Not run by ctest.
"""
import argparse
import ctypes
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, SERVER_CPUS, pinned  # noqa: E402
from procstat import CpuGroup, cpu_ticks, descendants  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

PREFIX = "wxlb"
PASSWORD = "Logon bench 7"
MAX_USERS = 5000


def wait_listen(port, proc, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def names(count):
    return ["%s%04d" % (PREFIX, i) for i in range(count)]


def verifier(_):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.restype = ctypes.c_char_p
    setting = lib.crypt_gensalt(b"$y$", 0, os.urandom(16), 16)
    return lib.crypt(wexa_instance.password_digest(PASSWORD).encode(), setting).decode()


# ---- servers ---------------------------------------------------------------------

class Wexa:
    name = "WexaFtp"

    def __init__(self, home, users):
        self.inst = inst = Instance("1")
        self.port = free_port()
        with multiprocessing.Pool() as pool:
            stored = pool.map(verifier, users)
        inst.write("Users.xml", items([{"Name": n, "Password": v, "HomeDirectory": home, "AccountType": "Built-in",
                                        "IsEnabled": 1} for n, v in zip(users, stored)]))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": users},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("Acls.xml", items([{"Name": home.rstrip("/") + "/", "InheritParent": 0,
                                       "GroupEntries": {"Name": "Everyone", "Access": 1}}]))
        inst.write("WexaFtpSettings.xml", items([{"Name": "settings", "AttackProtection": {
            "NumberOfConnectionsToBecomeFlooder": 1000000, "SecondsToCountFlood": 1}}]))
        inst.set_access_points([("Plain FTP", self.port)])
        self.config = inst.read("WexaFtpSettings.xml") + inst.read("AccessPoints.xml")
        inst.hold_service_lock()
        inst.proc = subprocess.Popen(pinned(SERVER_CPUS, [wexa_instance.SERVER, inst.server_id]), env=inst.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_listen(self.port, inst.proc):
            raise RuntimeError("WexaFtpServer did not listen:\n" + inst.log()[-3000:])
        self.group = CpuGroup("wexa-logon", [inst.proc.pid])

    def cpu(self):
        usage = self.group.usage()
        return usage if usage is not None else cpu_ticks([self.inst.proc.pid]) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.inst.close()
        self.group.remove()


class Vsftpd:
    name = "vsftpd"

    def __init__(self, work, home):
        if not os.path.exists("/usr/sbin/vsftpd"):
            subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "vsftpd"], check=True,
                           capture_output=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.port = free_port()
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "isolate_network=NO", "anonymous_enable=NO",
                "local_enable=YES", "pam_service_name=vsftpd", "max_clients=20000", "max_per_ip=20000",
                "xferlog_enable=NO", "dirmessage_enable=NO", "use_localtime=NO",
                "connect_from_port_20=NO", "secure_chroot_dir=/var/run/vsftpd/empty", ""]))
        self.config = open(conf).read()
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, ["/usr/sbin/vsftpd", conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_listen(self.port, self.proc):
            raise RuntimeError("vsftpd did not listen")
        self.group = CpuGroup("vsftpd-logon", descendants(self.proc.pid))

    def cpu(self):
        usage = self.group.usage()
        return usage if usage is not None else cpu_ticks(descendants(self.proc.pid)) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.group.remove()


# ---- system accounts ---------------------------------------------------------

def system_hash(_):
    """The password as Debian 12 hashes /etc/shadow: yescrypt at libxcrypt's default cost."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.restype = ctypes.c_char_p
    return lib.crypt(PASSWORD.encode(), lib.crypt_gensalt(b"$y$", 0, os.urandom(16), 16)).decode()


def make_accounts(users, home):
    remove_accounts(users)
    lines = "".join("%s:x::::%s:/bin/sh\n" % (n, home) for n in users)
    subprocess.run(["newusers"], input=lines, text=True, check=True, capture_output=True)
    with multiprocessing.Pool() as pool:
        hashes = pool.map(system_hash, users)
    subprocess.run(["chpasswd", "-e"], input="".join("%s:%s\n" % nh for nh in zip(users, hashes)), text=True,
                   check=True, capture_output=True)


def remove_accounts(users):
    with open("/etc/passwd") as f:
        present = {line.split(":", 1)[0] for line in f}
    for n in users:
        if n in present:
            subprocess.run(["userdel", n], capture_output=True)


# ---- clients -------------------------------------------------------------------

def logon_worker(args):
    port, users = args
    failures, slowest = 0, 0.0
    for name in users:
        began = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(("USER %s\r\n" % name).encode())
                f.readline()
                s.sendall(("PASS %s\r\n" % PASSWORD).encode())
                ok = f.readline().startswith(b"230")
                s.sendall(b"QUIT\r\n")
                f.readline()
        except OSError:
            ok = False
        failures += not ok
        slowest = max(slowest, time.monotonic() - began)
    return failures, slowest


def run_logons(server, users, workers):
    chunks = [(server.port, users[i::workers]) for i in range(workers)]
    cpu = server.cpu()
    began = time.monotonic()
    with multiprocessing.Pool(workers) as pool:
        results = pool.map(logon_worker, chunks)
    elapsed = time.monotonic() - began
    used = server.cpu() - cpu
    failures = sum(r[0] for r in results)
    return {"rate": len(users) / elapsed, "cpu_ms": 1000.0 * used / len(users), "failures": failures,
            "slowest": max(r[1] for r in results)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="the build's bin folder (default: build/bin of this checkout)")
    ap.add_argument("--users", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    if args.bin:
        wexa_instance.SERVER = os.path.join(args.bin, "WexaFtpServer")
    if os.geteuid() != 0:
        sys.exit("needs root: it makes system accounts and runs vsftpd")
    count = max(1, min(args.users, MAX_USERS))
    users = names(count)
    os.sched_setaffinity(0, {c for part in CLIENT_CPUS.split(",")
                             for c in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)})
    work = tempfile.mkdtemp(prefix="wexa-logon-bench-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    os.chmod(work, 0o755)
    with open(os.path.join(home, "hello.txt"), "w") as f:
        f.write("hello\n")
    figures = {"WexaFtp": [], "vsftpd": []}
    servers = []
    try:
        print("making %d system accounts ..." % count, flush=True)
        make_accounts(users, home)
        servers = [Wexa(home, users), Vsftpd(work, home)]
        for run in range(args.runs):
            for server in servers:
                if run > 0 and server.name == "WexaFtp":
                    # A fresh start: no check is remembered from the run before.
                    server.stop()
                    servers[0] = server = Wexa(home, users)
                figures[server.name].append(run_logons(server, users, args.workers))
        print("server cores %s, client cores %s, %d users, %d workers, %d run(s)"
              % (SERVER_CPUS, CLIENT_CPUS, count, args.workers, args.runs))
        for server in servers:
            print("--- %s configuration\n%s" % (server.name, server.config.strip()))
        for name, runs in figures.items():
            print("%-8s %8.0f logons/s  %7.2f ms CPU per logon  slowest %.2f s  failures %d" % (
                name, statistics.median(r["rate"] for r in runs), statistics.median(r["cpu_ms"] for r in runs),
                max(r["slowest"] for r in runs), sum(r["failures"] for r in runs)))
        ratio = statistics.median(r["rate"] for r in figures["WexaFtp"]) / statistics.median(
            r["rate"] for r in figures["vsftpd"])
        print("ratio (WexaFtp / vsftpd logon rate): %.2f" % ratio)
    finally:
        for server in servers:
            try:
                server.stop()
            except Exception as e:  # noqa: BLE001
                print("stopping %s: %s" % (server.name, e))
        remove_accounts(users)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
