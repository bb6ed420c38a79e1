#!/usr/bin/env python3
"""FTP server benchmark: a real WexaFtpServer instance (policy handler and
logging on, as users run it) against vsftpd and pure-ftpd from Debian, in one
run on loopback with the same clients, medians of --runs runs, each ratio
printed (>= 1.0: WexaFtp does at least as well).

  RETR and STOR of a 1 GiB tmpfs file (curl), RETR against a plain
  sendfile server on loopback and STOR against a plain receiver that
  splices the body into a tmpfs file (the ceilings), with each run's figure
  and the client's CPU per GiB; FTPS RETR (curl, TLS 1.3 with
  TLS_AES_128_GCM_SHA256 on both sides) against pure-ftpd; 4 KiB files with
  8 sessions and a fresh PASV each (against pure-ftpd, and against a second
  pure-ftpd that writes a transfer log, as WexaFtp logs: pure-ftpd's syslog
  lines go nowhere without a syslog daemon); login + LIST + QUIT with 16
  workers and one user; LIST of 10,000 entries; 16 parallel 256 MiB
  downloads and 16 parallel 256 MiB uploads, one curl process each so that
  the client is not the bound, after one round that counts for nobody; and
  10,000 idle logged-in control sessions (PSS per session, CPU).

All servers run at once and each figure's runs alternate between them, so
that a drift in the machine's speed meets every server alike. Each server's
configuration is printed with the figures, and the machine's load average
during the run. Under each bulk figure: the server's CPU time per
GiB (its own control group, forked session processes included), the same
peer's beside it. --cpu-groups also schedules each server as one group, as a
service manager would: otherwise other work on the server cores meets vsftpd
as one autogroup per session (it calls setsid) and a threaded server as one.

The flood rule of WexaFtp (200 connections in 5 s by default) would ban the
benchmark client: the instance's settings raise it.

Usage: ftp_vs_peers.py [--bin BUILD/bin] [--runs 3] [--size-mib 1024] [--only NAME,...]
Needs root (peers are installed with apt-get / apt-get download, started on
127.0.0.1 and stopped by pid). Not run by ctest.
"""
import argparse
import ftplib
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, PARALLEL_CLIENT_CPUS, SERVER_CPUS, cpu_count, pinned  # noqa: E402
from procstat import CpuGroup, cpu_ticks, descendants, pss_kib  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

USER, PASSWORD = "bench", "bench-password"
PURE_DIR = "/tmp/wexa-bench-pure-ftpd"
# Passive ports below Linux's ephemeral range (32768-60999 by default): inside
# it they collide with the client ports the figures leave in use or in
# TIME_WAIT, and PASV fails with 425 for reasons that are not the server's.
PASV_FIRST, PASV_LAST = 20000, 30000
TLS_ARGS = ["--tlsv1.3", "--tls-max", "1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"]


def wait_listen(port, proc, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if proc.poll() is not None:
                return False
            time.sleep(0.05)
    return False


def make_cert(folder):
    key, crt = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    pem = os.path.join(folder, "site.pem")
    with open(pem, "w") as f:
        f.write(open(key).read() + open(crt).read())
    return pem


# ---- servers -------------------------------------------------------------------

class Wexa:
    name = "WexaFtp"

    def __init__(self, root, pem):
        self.inst = Instance("1")
        self.port, self.tls_port = free_port(), free_port()
        self.user, self.password = USER, PASSWORD
        inst = self.inst
        inst.write("Users.xml", items([{"Name": USER, "Password": wexa_instance.password_verifier(PASSWORD),
                                        "HomeDirectory": root, "AccountType": "Built-in", "IsEnabled": 1}]))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [USER]},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("Acls.xml", items([{"Name": root.rstrip("/") + "/", "InheritParent": 0,
                                       "GroupEntries": {"Name": "Everyone", "Access": 3}}]))
        inst.write("WexaFtpSettings.xml", items([{"Name": "settings", "AttackProtection": {
            "NumberOfConnectionsToBecomeFlooder": 1000000, "SecondsToCountFlood": 1}}]))
        certs = os.path.join(inst.folder, "Certificates")
        os.makedirs(certs)
        shutil.copy(pem, os.path.join(certs, "site.pem"))
        inst.write("AccessPoints.xml", items([
            {"Name": "Plain FTP:%d" % self.port, "Type": "Plain FTP", "IpAddress": "127.0.0.1", "Port": self.port,
             "DataPortStart": PASV_FIRST, "DataPortEnd": PASV_LAST},
            {"Name": "Explicit FTPS:%d" % self.tls_port, "Type": "Explicit FTPS", "IpAddress": "127.0.0.1",
             "Port": self.tls_port, "CertificateFileName": "site.pem", "DataPortStart": PASV_FIRST,
             "DataPortEnd": PASV_LAST}]))
        self.config = "\n".join("--- %s\n%s" % (name, "\n".join(
            line for line in inst.read(name).splitlines() if "<Password>" not in line))
            for name in ("Users.xml", "Acls.xml", "WexaFtpSettings.xml", "AccessPoints.xml"))
        inst.hold_service_lock()
        inst.proc = subprocess.Popen(pinned(SERVER_CPUS, [wexa_instance.SERVER, inst.server_id]), env=inst.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_listen(self.port, inst.proc) or not wait_listen(self.tls_port, inst.proc):
            raise RuntimeError("WexaFtpServer did not listen:\n" + inst.log()[-3000:])

    def pids(self):
        return [self.inst.proc.pid]

    def stop(self):
        self.inst.close()


class Vsftpd:
    name = "vsftpd"

    def __init__(self, work, root):
        if not shutil.which("vsftpd") and not os.path.exists("/usr/sbin/vsftpd"):
            subprocess.run(["apt-get", "install", "-y", "vsftpd"], check=True, capture_output=True,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.user, self.password = "anonymous", "bench@"
        self.port, self.tls_port = free_port(), None
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "anonymous_enable=YES", "local_enable=NO",
                "anon_root=%s" % root, "no_anon_password=YES", "write_enable=YES", "anon_upload_enable=YES",
                "anon_mkdir_write_enable=YES", "anon_other_write_enable=YES", "anon_umask=022",
                "pasv_enable=YES", "pasv_min_port=%d" % PASV_FIRST, "pasv_max_port=%d" % PASV_LAST, "max_clients=20000",
                "max_per_ip=20000", "xferlog_enable=NO", "dirmessage_enable=NO", "use_localtime=NO",
                "connect_from_port_20=NO", "secure_chroot_dir=/var/run/vsftpd/empty", "idle_session_timeout=600",
                "data_connection_timeout=600", "pam_service_name=vsftpd", ""]))
        self.config = open(conf).read()
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, ["/usr/sbin/vsftpd", conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_listen(self.port, self.proc):
            raise RuntimeError("vsftpd did not listen")

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class PureFtpd:
    name = "pure-ftpd"

    def __init__(self, work, root, pem, log_dir=None):
        binary = os.path.join(PURE_DIR, "root", "usr", "sbin", "pure-ftpd")
        if not os.path.exists(binary):
            os.makedirs(PURE_DIR, exist_ok=True)
            # Conflicts with vsftpd as a package: fetched and unpacked instead.
            subprocess.run(["apt-get", "download", "pure-ftpd", "pure-ftpd-common"], cwd=PURE_DIR, check=True,
                           capture_output=True)
            for deb in os.listdir(PURE_DIR):
                if deb.endswith(".deb"):
                    subprocess.run(["dpkg", "-x", deb, "root"], cwd=PURE_DIR, check=True)
        self.user, self.password = USER, PASSWORD
        self.port = free_port()
        self.tls_port = self.port  # explicit TLS on the same port
        # A sha512-crypt hash: pure-pw's default would make logons measure hashing.
        hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, check=True,
                                text=True).stdout.strip()
        passwd, pdb = os.path.join(work, "pureftpd.passwd"), os.path.join(work, "pureftpd.pdb")
        with open(passwd, "w") as f:
            f.write("%s:%s:65534:65534::%s/./::::::::::::\n" % (USER, hashed, root))
        pure_pw = os.path.join(PURE_DIR, "root", "usr", "bin", "pure-pw")
        subprocess.run([pure_pw, "mkdb", pdb, "-f", passwd], check=True, capture_output=True)
        os.makedirs("/etc/ssl/private", exist_ok=True)
        cert = os.path.join(work, "pure-ftpd.pem")
        shutil.copy(pem, cert)
        argv = [binary, "-S", "127.0.0.1,%d" % self.port, "-l", "puredb:%s" % pdb, "-E", "-p",
                "%d:%d" % (PASV_FIRST, PASV_LAST), "-c", "20000", "-C", "20000", "-Y", "1", "-2", cert, "-J", "HIGH",
                "-A"]
        if log_dir:
            argv += ["-O", "clf:%s" % os.path.join(log_dir, "transfers.log")]
        self.config = " ".join(argv) + "\n(user file: one user, sha512-crypt hash)"
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listen(self.port, self.proc):
            raise RuntimeError("pure-ftpd did not listen")

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class LoggingPureFtpd(PureFtpd):
    """pure-ftpd writing a line per transfer to a file (its syslog lines go
    nowhere here: no syslog daemon runs), on the file system of WexaFtp's own
    log. Only for the 4 KiB files: a reference for what a log costs there."""
    name = "pure-ftpd+log"
    figures = {"small"}

    def __init__(self, work, root, pem):
        # Beside WexaFtp's instance folders (the system's temporary folder),
        # not in the tmpfs of the files.
        self.log_dir = tempfile.mkdtemp(prefix="ftpbench-log-")
        try:
            super().__init__(work, root, pem, self.log_dir)
        except Exception:
            shutil.rmtree(self.log_dir, ignore_errors=True)
            raise

    def stop(self):
        try:
            super().stop()
        finally:
            shutil.rmtree(self.log_dir, ignore_errors=True)


def serves(server, key):
    """Whether server takes part in figure key: a server's figures, where it has them, name the only ones."""
    return key in getattr(server, "figures", (key,))


class SendfileServer:
    """The ceiling: a minimal HTTP server that sends the file with sendfile,
    read by the same curl as the FTP downloads."""
    name = "sendfile"

    def __init__(self, path):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        code = ("import os,socket,sys\ns=socket.socket(fileno=int(sys.argv[1]))\n"
                "while True:\n c,_=s.accept()\n c.recv(65536)\n f=open(sys.argv[2],'rb')\n"
                " n=os.fstat(f.fileno()).st_size\n"
                " c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n' % n)\n o=0\n"
                " while o<n:\n  o+=os.sendfile(c.fileno(),f.fileno(),o,n-o)\n c.close();f.close()\n")
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, [sys.executable, "-c", code, str(self.sock.fileno()), path]),
                                     pass_fds=[self.sock.fileno()])

    def speed(self):
        return float(curl(["-o", "/dev/null", "-w", "%{speed_download}", "http://127.0.0.1:%d/" % self.port])) / 1e6

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.sock.close()


class SpliceReceiver:
    """The ceiling of an upload: a minimal HTTP server that takes a PUT and
    moves its body from the socket through a pipe into a tmpfs file (over the
    file the last run left, truncated first, as the FTP uploads store), sent
    by the same curl -T as the FTP uploads."""
    name = "splice"

    def __init__(self, target):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        # A 1 MiB pipe and a 512 KiB low-water mark: moves of up to 1 MiB.
        code = ("import fcntl,os,socket,sys\ns=socket.socket(fileno=int(sys.argv[1]))\n"
                "r,w=os.pipe()\nfcntl.fcntl(w,fcntl.F_SETPIPE_SZ,1<<20)\n"
                "while True:\n c,_=s.accept()\n h=b''\n"
                " while b'\\r\\n\\r\\n' not in h: h+=c.recv(65536)\n"
                " head,_,body=h.partition(b'\\r\\n\\r\\n')\n"
                " n=[int(l.split(b':')[1]) for l in head.lower().split(b'\\r\\n') if l.startswith(b'content-length:')][0]\n"
                " if b'100-continue' in head.lower(): c.sendall(b'HTTP/1.1 100 Continue\\r\\n\\r\\n')\n"
                " c.setsockopt(socket.SOL_SOCKET,socket.SO_RCVLOWAT,1<<19)\n"
                " f=os.open(sys.argv[2],os.O_WRONLY|os.O_CREAT|os.O_TRUNC,0o644)\n"
                " o=os.write(f,body) if body else 0\n"
                " while o<n:\n  m=os.splice(c.fileno(),w,min(1<<20,n-o))\n  if m==0: break\n"
                "  while m: k=os.splice(r,f,m,offset_dst=o); o+=k; m-=k\n"
                " os.close(f)\n c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n')\n"
                " c.close()\n")
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, [sys.executable, "-c", code, str(self.sock.fileno()), target]),
                                     pass_fds=[self.sock.fileno()])

    def speed(self, local):
        return float(curl(["-T", local, "-o", "/dev/null", "-w", "%{speed_upload}",
                           "http://127.0.0.1:%d/up" % self.port])) / 1e6

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.sock.close()


# ---- clients -----------------------------------------------------------------

# CPU seconds the last curl run by curl() used: a single-stream figure whose
# client used a whole core measured its client.
last_curl_cpu = [0.0]


def curl(args):
    before = os.times()
    r = subprocess.run(pinned(CLIENT_CPUS, ["curl", "-sS", "--max-time", "600"] + args), capture_output=True, text=True)
    after = os.times()
    last_curl_cpu[0] = (after.children_user - before.children_user + after.children_system
                        - before.children_system)
    if r.returncode != 0:
        raise RuntimeError("curl failed: %s %s" % (r.returncode, r.stderr))
    return r.stdout


def retr(server, name, tls=False):
    port = server.tls_port if tls else server.port
    extra = ["--ssl-reqd", "-k"] + TLS_ARGS if tls else []
    return float(curl(extra + ["-u", "%s:%s" % (server.user, server.password), "-o", "/dev/null", "-w",
                               "%{speed_download}", "ftp://127.0.0.1:%d/%s" % (port, name)])) / 1e6


def stor(server, local):
    url = "ftp://127.0.0.1:%d/up/stor-%s.bin" % (server.port, server.name)
    return float(curl(["-u", "%s:%s" % (server.user, server.password), "-T", local, "-w", "%{speed_upload}",
                       url])) / 1e6


# The share of the parallel clients' cores that the clients of the last
# parallel run kept busy: near 1.0, that figure measured its clients.
last_clients_busy = []


def clients_busy(before, elapsed):
    """Share of PARALLEL_CLIENT_CPUS the child processes waited for since before (os.times()) used."""
    now = os.times()
    used = now.children_user - before.children_user + now.children_system - before.children_system
    return used / max(1e-9, elapsed * cpu_count(PARALLEL_CLIENT_CPUS))


def parallel_curl(server, count, args_of):
    """count transfers at once, one curl process each; MB/s over all of them."""
    auth = ["-u", "%s:%s" % (server.user, server.password)]
    before = os.times()
    procs = [subprocess.Popen(pinned(PARALLEL_CLIENT_CPUS, ["curl", "-sS", "--max-time", "600"] + auth + args_of(i)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(count)]
    start = time.perf_counter()
    failed = []
    for p in procs:
        err = p.communicate()[1]
        if p.returncode != 0:
            failed.append("%d %s" % (p.returncode, err.strip()))
    elapsed = time.perf_counter() - start
    last_clients_busy.append(clients_busy(before, elapsed))
    if failed:
        raise RuntimeError("%d of %d curl processes failed: %s" % (len(failed), count, failed[0]))
    return elapsed


def parallel_retr(server, name, count):
    url = "ftp://127.0.0.1:%d/%s" % (server.port, name)
    elapsed = parallel_curl(server, count, lambda i: ["-o", "/dev/null", url])
    return count * os.path.getsize(os.path.join(ROOT, name)) / elapsed / 1e6


def parallel_stor(server, local, count):
    url = "ftp://127.0.0.1:%d/up/par-%s-%%d.bin" % (server.port, server.name)
    elapsed = parallel_curl(server, count, lambda i: ["-T", local, url % i])
    for i in range(count):
        stored = os.path.join(ROOT, "up", "par-%s-%d.bin" % (server.name, i))
        if os.path.getsize(stored) != os.path.getsize(local):
            raise RuntimeError("upload %d stored %d bytes" % (i, os.path.getsize(stored)))
        os.unlink(stored)
    return count * os.path.getsize(local) / elapsed / 1e6


def worker_run(fn, workers):
    """Runs fn(index) in one client process per worker, pinned; returns their results."""
    code = ("import sys,json;sys.path.insert(0,%r);import ftp_vs_peers as b;b.ROOT=%r;"
            "print(json.dumps(b.%s(*json.loads(sys.argv[1]))))")
    procs = []
    before, start = os.times(), time.perf_counter()
    for i in range(workers):
        procs.append(subprocess.Popen(pinned(PARALLEL_CLIENT_CPUS, [sys.executable, "-c", code % (HERE, ROOT, fn[0]),
                                                                    json.dumps(list(fn[1]) + [i])]),
                                      stdout=subprocess.PIPE, text=True))
    out = []
    for p in procs:
        text = p.communicate()[0]
        out.append(json.loads(text.strip().splitlines()[-1]))
    last_clients_busy.append(clients_busy(before, time.perf_counter() - start))
    return out


def warm_up_logon(server):
    f = ftplib.FTP()
    f.connect("127.0.0.1", server.port, timeout=30)
    f.login(server.user, server.password)
    f.quit()


def small_files_worker(port, user, password, seconds, index):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    f.login(user, password)
    f.voidcmd("TYPE I")
    done = errors = 0
    end = time.time() + seconds
    sink = bytearray()
    while time.time() < end:
        name = "small/f%04d.bin" % ((index * 97 + done) % 1000)
        try:
            f.retrbinary("RETR " + name, sink.extend, blocksize=65536)
            done += 1
        except ftplib.error_temp:
            errors += 1  # 425: no data connection
        sink.clear()
    f.quit()
    return [done, errors]


def small_files(server, seconds=5.0):
    results = worker_run(("small_files_worker", (server.port, server.user, server.password, seconds)), 8)
    done = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    return done / seconds, errors


def logon_worker(port, user, password, seconds, index):
    done = 0
    end = time.time() + seconds
    while time.time() < end:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=30)
        f.login(user, password)
        f.retrlines("LIST", lambda line: None)
        f.quit()
        done += 1
    return done


def logons(server, seconds=5.0):
    return sum(worker_run(("logon_worker", (server.port, server.user, server.password, seconds)), 16)) / seconds


def list_big(server):
    f = ftplib.FTP()
    f.connect("127.0.0.1", server.port, timeout=60)
    f.login(server.user, server.password)
    lines = []
    start = time.perf_counter()
    f.retrlines("LIST many", lines.append)
    elapsed = time.perf_counter() - start
    f.quit()
    if len(lines) < 10000:
        raise RuntimeError("LIST gave %d lines" % len(lines))
    return elapsed * 1000


def idle_sessions(server, count):
    """(PSS KiB per session, % of a core over 10 s) of count logged-in idle sessions."""
    base = pss_kib(server.pids())
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        f = s.makefile("rb")
        f.readline()
        s.sendall(("USER %s\r\n" % server.user).encode())
        while True:
            line = f.readline()
            if line[:4] == b"331 ":
                # vsftpd's anonymous user needs no password and is in at once.
                s.sendall(("PASS %s\r\n" % server.password).encode())
            elif line[:4] == b"230 ":
                break
            elif not line or line[:1] in (b"4", b"5"):
                raise RuntimeError("idle logon failed: %r" % line)
        socks.append((s, f))
    time.sleep(2.0)
    pids = server.pids()
    loaded = pss_kib(pids)
    t0 = cpu_ticks(pids)
    time.sleep(10.0)
    cpu = (cpu_ticks(server.pids()) - t0) / os.sysconf("SC_CLK_TCK") / 10.0 * 100
    for s, f in socks:
        f.close()
        s.close()
    return (loaded - base) / count, cpu


def start_perf(server):
    if not shutil.which("perf"):
        subprocess.run(["apt-get", "install", "-y", "linux-perf"], check=True, capture_output=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    out = os.path.join(tempfile.gettempdir(), "wexa-bench-perf.data")
    return subprocess.Popen(["perf", "record", "-g", "-o", out, "-p", str(server.pids()[0])],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out


def stop_perf(profiler, work):
    proc, out = profiler
    proc.send_signal(2)
    proc.wait(60)
    report = subprocess.run(["perf", "report", "--stdio", "--no-children", "-i", out, "--percent-limit", "1.5"],
                            capture_output=True, text=True).stdout
    print("\n".join(line for line in report.splitlines() if line.strip() and not line.startswith("#")
                    and "%" in line)[:6000])


ROOT = None


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="folder of WexaFtpServer (build/bin)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--part-mib", type=int, default=256, help="size of each parallel transfer")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--idle-peer", type=int, default=1000, help="idle sessions given to vsftpd")
    ap.add_argument("--only", default="", help="comma-separated figure keys to run")
    ap.add_argument("--perf", default="", help="profile WexaFtp with perf during this figure key")
    ap.add_argument("--cpu-groups", action="store_true",
                    help="each server in a cpu control group of its own, as a service manager runs it (without it, "
                         "other work on the server cores meets one autogroup per session of a server that calls "
                         "setsid per session, such as vsftpd, and one for the whole of a threaded server)")
    args = ap.parse_args()
    if args.bin:
        wexa_instance.SERVER = os.path.join(os.path.abspath(args.bin), "WexaFtpServer")
    if os.geteuid() != 0:
        sys.exit("run as root (the peers need it)")
    # Every idle session holds descriptors in the server (its socket and its
    # thread's stop event) and one in this process: 10,000 of them need more
    # than a default hard limit of 20,000, which root may raise.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    only = set(filter(None, args.only.split(",")))
    want = lambda key: not only or key in only  # noqa: E731

    work = tempfile.mkdtemp(prefix="ftpbench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    ROOT = root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "up"))
    os.chmod(os.path.join(root, "up"), 0o777)
    os.makedirs(os.path.join(root, "small"))
    os.makedirs(os.path.join(root, "many"))
    big = os.path.join(root, "big.bin")
    block = os.urandom(1 << 20)
    with open(big, "wb") as f:
        for _ in range(args.size_mib):
            f.write(block)
    with open(os.path.join(root, "part.bin"), "wb") as f:
        for _ in range(args.part_mib):
            f.write(block)
    for i in range(1000):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    for i in range(10000):
        open(os.path.join(root, "many", "entry-%05d.txt" % i), "w").close()
    pem = make_cert(work)

    results, configs = {}, {}
    load_before = os.getloadavg()
    servers, groups, sendfile = [], {}, None
    try:
        if want("sendfile") or want("RETR"):
            sendfile = SendfileServer(big)
        # All servers run at once (an idle one takes no CPU), and every
        # figure's rounds alternate between them, each taking the first turn
        # in turn: the machine's speed drifts over minutes, and each figure
        # then meets the drift alike on every server.
        factories = [lambda: Wexa(root, pem), lambda: Vsftpd(work, root), lambda: PureFtpd(work, root, pem)]
        if want("small"):
            factories.append(lambda: LoggingPureFtpd(work, root, pem))
        for factory in factories:
            server = factory()
            servers.append(server)
            groups[server.name] = CpuGroup(server.name, server.pids(), schedule=args.cpu_groups)
            results[server.name] = {}
            configs[server.name] = server.config

        def rounds(key, fn, applies=lambda server: True, extra=None, warm=False):
            """fn(server) once per server per round; {name: [values]}. extra: (name, fn) of a reference run
            in the same rounds. warm: one round first that counts for nobody."""
            if not want(key):
                return {}
            taking = [s for s in servers if applies(s) and serves(s, key)]
            if warm:
                # The first gigabytes a figure allocates after the earlier ones
                # cost whoever comes first (measured with 16 uploads: 2.3-2.9
                # GB/s against 5-6 for the same server in its later runs, for
                # WexaFtp and pure-ftpd alike, whichever went first).
                for server in taking:
                    try:
                        fn(server)
                    except Exception:  # the timed runs report it
                        pass
            profiler = None
            wexa = [s for s in taking if s.name == "WexaFtp"]
            if args.perf == key and wexa:
                profiler = start_perf(wexa[0])
            values, failed = {}, set()
            try:
                for i in range(args.runs):
                    turn = taking[i % len(taking):] + taking[:i % len(taking)] if taking else []
                    for server in turn:
                        if server.name in failed:
                            continue
                        try:
                            del last_clients_busy[:]
                            values.setdefault(server.name, []).append(fn(server))
                            if last_clients_busy:
                                # The busiest run: any one near 1.0 was bound by its clients.
                                mine = results[server.name]
                                mine[key + "Clients"] = max(mine.get(key + "Clients", 0.0), last_clients_busy[-1])
                        except Exception as e:  # a peer failing one figure still leaves the others
                            print("%s %s: %s" % (server.name, key, e), file=sys.stderr)
                            failed.add(server.name)
                            values.pop(server.name, None)
                    if extra:
                        values.setdefault(extra[0], []).append(extra[1]())
            finally:
                if profiler:
                    stop_perf(profiler, work)
            return values

        def bulk(key, fn, mib, applies=lambda server: True, extra=None, warm=False):
            """The median figure, and the median of the server's CPU time per GiB over the same runs."""
            def once(server):
                # One untimed logon first, on every server alike: a transfer
                # figure measures transfers, and a server's first check of a
                # password (WexaFtp's is a slow hash it then remembers for a
                # minute) is the logon figure's to count.
                warm_up_logon(server)
                before = groups[server.name].usage()
                last_curl_cpu[0] = None
                value = fn(server)
                after = groups[server.name].usage()
                cpu = (after - before) * 1024 / mib if before is not None and after is not None else None
                client = last_curl_cpu[0] * 1024 / mib if last_curl_cpu[0] is not None else None
                return value, cpu, client
            for name, runs in rounds(key, once, applies, extra, warm).items():
                r = results.setdefault(name, {})
                if name == (extra[0] if extra else None):
                    r[key] = statistics.median(runs)
                    r[key + "Runs"] = runs
                    continue
                r[key] = statistics.median(v for v, _, _ in runs)
                r[key + "Runs"] = [v for v, _, _ in runs]
                cpus = [c for _, c, _ in runs if c is not None]
                if cpus:
                    r[key + "Cpu"] = statistics.median(cpus)
                clients = [c for _, _, c in runs if c is not None]
                if clients:
                    r[key + "ClientCpu"] = statistics.median(clients)

        def small(server):
            warm_up_logon(server)
            return small_files(server)

        def med(key, fn):
            for name, runs in rounds(key, fn).items():
                results[name][key] = statistics.median(runs)

        reference = ("sendfile", sendfile.speed) if sendfile else None
        bulk("RETR", lambda s: retr(s, "big.bin"), args.size_mib, extra=reference)
        if reference and not want("RETR") and want("sendfile"):
            results["sendfile"] = {"RETR": statistics.median(sendfile.speed() for _ in range(args.runs))}
        if want("STOR"):
            receiver = SpliceReceiver(os.path.join(work, "splice-target.bin"))
        try:
            bulk("STOR", lambda s: stor(s, big), args.size_mib,
                 extra=("splice", lambda: receiver.speed(big)) if want("STOR") else None)
        finally:
            if want("STOR"):
                receiver.stop()
        bulk("FTPS", lambda s: retr(s, "big.bin", tls=True), args.size_mib, applies=lambda s: bool(s.tls_port))
        for name, runs in rounds("small", small).items():
            results[name]["small"] = statistics.median(x[0] for x in runs)
            results[name]["small425"] = max(x[1] for x in runs)
        med("logon", logons)
        med("LIST", list_big)
        bulk("parallel", lambda s: parallel_retr(s, "part.bin", 16), 16 * args.part_mib, warm=True)
        bulk("parallelSTOR", lambda s: parallel_stor(s, os.path.join(root, "part.bin"), 16), 16 * args.part_mib,
             warm=True)
        if want("idle"):
            # vsftpd needs two processes per session: the machine's process
            # limit and its neighbours set how many it gets.
            for server in servers:
                if server.name == "pure-ftpd" or not serves(server, "idle"):
                    continue
                count = args.idle if server.name == "WexaFtp" else min(args.idle, args.idle_peer)
                try:
                    results[server.name]["idlePss"], results[server.name]["idleCpu"] = idle_sessions(server, count)
                    results[server.name]["idleCount"] = count
                except Exception as e:
                    print("%s idle: %s" % (server.name, e), file=sys.stderr)
    finally:
        for server in servers:
            server.stop()
        for group in groups.values():
            group.remove()
        if sendfile:
            sendfile.stop()
        shutil.rmtree(work, ignore_errors=True)

    load_after = os.getloadavg()
    for name, text in configs.items():
        print("=== %s configuration\n%s" % (name, text.strip()))
    w = results.get("WexaFtp", {})
    print("\nFTP benchmark on loopback, median of %d runs (server cpus %s, client cpus %s, %s for the figures"
          " with many client processes)" % (args.runs, SERVER_CPUS, CLIENT_CPUS, PARALLEL_CLIENT_CPUS))
    print("load average (1, 5, 15 min): %.1f %.1f %.1f before, %.1f %.1f %.1f after, on %d cores"
          % (load_before + load_after + (os.cpu_count(),)))
    if args.cpu_groups:
        print("each server in a cpu control group of its own")
    print("%-40s %12s %12s %12s %8s" % ("figure", "WexaFtp", "peer", "peer name", "ratio"))

    def row(label, key, peers, higher_better=True, peer_key=None):
        if key not in w:
            return
        best = None
        for p in peers:
            v = results.get(p, {}).get(peer_key or key)
            if v is None:
                continue
            if best is None or (v > best[1] if higher_better else v < best[1]):
                best = (p, v)
        if best is None:
            print("%-40s %12.1f %12s" % (label, w[key], "-"))
            return
        ratio = w[key] / best[1] if higher_better else best[1] / w[key]
        print("%-40s %12.1f %12.1f %12s %8.2f" % (label, w[key], best[1], best[0], ratio))
        ours_busy, theirs_busy = w.get(key + "Clients"), results.get(best[0], {}).get(key + "Clients")
        if ours_busy is not None and theirs_busy is not None:
            print("%-40s %11.0f%% %11.0f%% %12s" % ("  client cores busy, of %d" % cpu_count(PARALLEL_CLIENT_CPUS),
                                                    100 * ours_busy, 100 * theirs_busy, best[0]))
        # CPU time is steadier than a speed on a shared machine: the same
        # peer's, from the same runs.
        ours, theirs = w.get(key + "Cpu"), results.get(best[0], {}).get((peer_key or key) + "Cpu")
        if ours is not None and theirs is not None and ours > 0:
            print("%-40s %12.3f %12.3f %12s %8.2f" % ("  server CPU, s per GiB", ours, theirs, best[0], theirs / ours))
        # A single curl near one second per second of its transfer (1 GiB at
        # 1000 MB/s: 1.07 s per GiB) was itself the bound.
        ours, theirs = w.get(key + "ClientCpu"), results.get(best[0], {}).get((peer_key or key) + "ClientCpu")
        if ours is not None and theirs is not None:
            print("%-40s %12.3f %12.3f %12s" % ("  client (curl) CPU, s per GiB", ours, theirs, best[0]))
        ours, theirs = w.get(key + "Runs"), results.get(best[0], {}).get((peer_key or key) + "Runs")
        if ours and theirs and len(ours) > 1:
            print("  each run: WexaFtp %s; %s %s" % (" ".join("%.0f" % v for v in ours), best[0],
                                                    " ".join("%.0f" % v for v in theirs)))

    row("RETR %d MiB, MB/s" % args.size_mib, "RETR", ["vsftpd", "pure-ftpd"])
    if "sendfile" in results:
        row("RETR against loopback sendfile, MB/s", "RETR", ["sendfile"])
    row("STOR %d MiB, MB/s" % args.size_mib, "STOR", ["vsftpd", "pure-ftpd"])
    if "splice" in results:
        row("STOR against a plain splice receiver, MB/s", "STOR", ["splice"])
    row("FTPS RETR %d MiB, MB/s" % args.size_mib, "FTPS", ["pure-ftpd"])
    row("4 KiB files, 8 sessions, files/s", "small", ["pure-ftpd"])
    if "small425" in w:
        print("%-40s %12d %12s" % ("  425 replies (WexaFtp / pure-ftpd)", w["small425"],
                                   results.get("pure-ftpd", {}).get("small425", "-")))
    row("4 KiB files, pure-ftpd with a transfer log", "small", ["pure-ftpd+log"])
    row("login+LIST+QUIT, 16 workers, sessions/s", "logon", ["vsftpd"])
    row("LIST of 10,000 entries, ms", "LIST", ["pure-ftpd"], higher_better=False)
    row("16 parallel %d MiB downloads, MB/s" % args.part_mib, "parallel", ["vsftpd", "pure-ftpd"])
    row("16 parallel %d MiB uploads, MB/s" % args.part_mib, "parallelSTOR", ["vsftpd", "pure-ftpd"])
    peer_idle = results.get("vsftpd", {}).get("idleCount", 0)
    row("idle sessions (%d / %d), PSS KiB each" % (args.idle, peer_idle), "idlePss", ["vsftpd"],
        higher_better=False)
    if "idleCpu" in w:
        print("%-40s %12.2f %12s" % ("idle sessions, % of a core", w["idleCpu"],
                                     "%.2f" % results.get("vsftpd", {}).get("idleCpu", float("nan"))))


if __name__ == "__main__":
    main()
