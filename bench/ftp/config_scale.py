#!/usr/bin/env python3
"""What the size of the configuration costs: the same FTP workload against a
real WexaFtpServer instance with the benchmark user alone, then with
--users other users in Users.xml, then with --acls other ACL records in
Acls.xml, then with --vdirs virtual folders in VirtualDirectories.xml (below
the base folder, "/", as every path the workload names), then with --bans
addresses banned (other ones: every connection is checked), then with
--acl-entries user entries (other users) in the ACL record of the home, and
against vsftpd with its own virtual-user database (pam_userdb) of 1 and of
--users users.

  4 KiB files: 8 sessions fetching 4 KiB files with a fresh PASV each;
  logons: 16 workers doing login + LIST + QUIT;
  PSS of the server after both; start-up: from the start of the process to
  the first logon answered (the stores load on first use), with the CPU time
  the server used for it (the machine's load changes the first, not the
  second); and, for
  WexaFtp, a GET of all users over the administration interface. Then, per
  build, a flood from 300 new addresses (127.1.x.y), each banned on its first
  connection, then 300 connections of one of them again, then 16 client
  processes at once with 200 new addresses each, with no ban and with --bans
  bans in force: the time per connection of the first two, the bans per
  second of the third, and the new bans found in the settings file once the
  server has stopped.

--before BIN runs the same against another build (the one before a change)
and prints both tables. The load of the machine (1-minute load average,
before and after) is printed with the figures: the machine may be shared.

Usage: config_scale.py [--bin BUILD/bin] [--before OLD/bin] [--users 100000] [--acls 10000] [--vdirs 10000]
                       [--bans 10000] [--acl-entries 10000] [--seconds 5]
Needs root for vsftpd (installed with apt-get, with db5.3-util for its user
database; a PAM service file is written for the run and removed after).
Not run by ctest.
"""
import argparse
import ftplib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, PARALLEL_CLIENT_CPUS, SERVER_CPUS, pinned  # noqa: E402
from procstat import descendants, pss_kib  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

USER, PASSWORD = "bench", "bench-password"
ADMIN, ADMIN_PASSWORD = "benchadmin", "benchadmin-pw"
PASV_FIRST, PASV_LAST = 20000, 30000
PAM_SERVICE = "wexa-bench-vsftpd"
FILES = 1000


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_listen(port, proc, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if proc.poll() is not None:
                return False
            time.sleep(0.01)
    return False


def first_logon(port, user, password, timeout=300):
    """Seconds until a logon succeeds (every store read at least once)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=timeout)
            f.login(user, password)
            f.retrlines("LIST", lambda line: None)
            f.quit()
            return True
        except (OSError, ftplib.Error):
            time.sleep(0.02)
    return False


# ---- workers (one client process each) ------------------------------------------

def small_files_worker(port, user, password, seconds, index):
    done = errors = 0
    end = time.time() + seconds
    sink = bytearray()
    f = None
    while time.time() < end:
        try:
            if f is None:
                f = ftplib.FTP()
                f.connect("127.0.0.1", port, timeout=max(1.0, end - time.time()))
                f.login(user, password)
                f.voidcmd("TYPE I")
            name = "small/f%04d.bin" % ((index * 97 + done) % FILES)
            f.retrbinary("RETR " + name, sink.extend, blocksize=65536)
            done += 1
        except (OSError, EOFError, ftplib.Error):
            errors += 1
            f = None
        sink.clear()
    return [done, errors]


def logon_worker(port, user, password, seconds, index):
    done = errors = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=max(1.0, end - time.time()))
            f.login(user, password)
            f.retrlines("LIST", lambda line: None)
            f.quit()
            done += 1
        except (OSError, EOFError, ftplib.Error):
            errors += 1
    return [done, errors]


def worker_run(name, args, workers):
    code = ("import sys,json;sys.path.insert(0,%r);import config_scale as b;"
            "print(json.dumps(b.%s(*json.loads(sys.argv[1]))))")
    procs = [subprocess.Popen(pinned(PARALLEL_CLIENT_CPUS, [sys.executable, "-c", code % (HERE, name),
                                                            json.dumps(list(args) + [i])]),
                              stdout=subprocess.PIPE, text=True) for i in range(workers)]
    out = []
    for p in procs:
        text = p.communicate()[0].strip()
        out.append(json.loads(text.splitlines()[-1]) if text else [0, 1])
    return out


def workload(server, seconds):
    small = worker_run("small_files_worker", (server.port, server.user, server.password, seconds), 8)
    logons = worker_run("logon_worker", (server.port, server.user, server.password, seconds), 16)
    return {"small": sum(r[0] for r in small) / seconds, "smallErrors": sum(r[1] for r in small),
            "logons": sum(r[0] for r in logons) / seconds, "logonErrors": sum(r[1] for r in logons),
            "pss": pss_kib(server.pids()) / 1024.0}


# ---- configurations -------------------------------------------------------------------

def user_records(root, others, verifier):
    """Users.xml text, written directly: 100,000 records through items() take long."""
    def record(name, password):
        return ("  <Item><Name>%s</Name><Password>%s</Password><HomeDirectory>%s</HomeDirectory>"
                "<AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled></Item>\n" % (name, password, root))
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Items>\n', record(USER, verifier(PASSWORD)),
             record(ADMIN, verifier(ADMIN_PASSWORD))]
    shared = verifier("other-password")  # one verifier for the others: the same size, no 100,000 hashes
    parts += [record("user%06d" % i, shared) for i in range(others)]
    parts.append("</Items>\n")
    return "".join(parts)


def acl_records(root, others, entries=0):
    head = root.rstrip("/") + "/"
    users = "".join("<Entries><Name>user%06d</Name><Access>1</Access></Entries>" % i for i in range(entries))
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Items>\n',
             "  <Item><Name>%s</Name><InheritParent>0</InheritParent><GroupEntries><Name>Everyone</Name>"
             "<Access>3</Access></GroupEntries>%s</Item>\n" % (head, users)]
    # Folders beside the ones the workload reads, each granted to another user.
    parts += ["  <Item><Name>%sother/f%05d/</Name><InheritParent>1</InheritParent><Entries><Name>user%06d</Name>"
              "<Access>1</Access></Entries></Item>\n" % (head, i, i) for i in range(others)]
    parts.append("</Items>\n")
    return "".join(parts)


def vdir_records(root, count):
    """Virtual folders beside the ones the workload reads, each for a folder of its own."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Items>\n']
    parts += ["  <Item><VirtualPath>/virtual/v%05d</VirtualPath><RealPath>%s/other/v%05d</RealPath></Item>\n"
              % (i, root.rstrip("/"), i) for i in range(count)]
    parts.append("</Items>\n")
    return "".join(parts)


def settings_record(bans, flooder=1000000):
    """WexaFtpSettings.xml text: the flood rule off (it would ban the workload) unless flooder says how many
    connections make a flooder, and bans other addresses."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Items>\n  <Item><Name>settings</Name>'
             "<AttackProtection><NumberOfConnectionsToBecomeFlooder>%d</NumberOfConnectionsToBecomeFlooder>"
             % flooder +
             "<SecondsToCountFlood>1</SecondsToCountFlood></AttackProtection>\n"]
    parts += ["    <IpBans><Name>10.%d.%d.%d</Name><StartTime>%d</StartTime><Duration>86400</Duration></IpBans>\n"
              % (i >> 16 & 255, i >> 8 & 255, i & 255, int(time.time())) for i in range(bans)]
    parts.append("  </Item>\n</Items>\n")
    return "".join(parts)


class Wexa:
    def __init__(self, binary, root, users=0, acls=0, vdirs=0, bans=0, entries=0, flooder=None, users_text=None):
        wexa_instance.SERVER = os.path.join(binary, "WexaFtpServer")
        self.inst = Instance("1")
        self.port, self.admin_port = free_port(), free_port()
        self.user, self.password = USER, PASSWORD
        inst = self.inst
        inst.write("Users.xml", users_text if users_text is not None
                   else user_records(root, users, wexa_instance.password_verifier))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [USER]},
                                            {"Name": "Administrators", "UserNames": [ADMIN]}]))
        inst.write("Acls.xml", acl_records(root, acls, entries))
        if vdirs:
            inst.write("VirtualDirectories.xml", vdir_records(root, vdirs))
        inst.write("WexaFtpSettings.xml", settings_record(bans, 1000000 if flooder is None else flooder))
        inst.write("AccessPoints.xml", items([
            {"Name": "Plain FTP:%d" % self.port, "Type": "Plain FTP", "IpAddress": "127.0.0.1", "Port": self.port,
             "DataPortStart": PASV_FIRST, "DataPortEnd": PASV_LAST},
            {"Name": "Administrative:%d" % self.admin_port, "Type": "Administrative", "IpAddress": "127.0.0.1",
             "Port": self.admin_port}]))
        self.sizes = {n: os.path.getsize(os.path.join(inst.folder, n))
                      for n in ("Users.xml", "Acls.xml", "VirtualDirectories.xml", "WexaFtpSettings.xml")
                      if os.path.exists(os.path.join(inst.folder, n))}
        inst.hold_service_lock()
        start = time.perf_counter()
        inst.proc = subprocess.Popen(pinned(SERVER_CPUS, [wexa_instance.SERVER, inst.server_id]), env=inst.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_listen(self.port, inst.proc) or (flooder is None and not first_logon(self.port, USER, PASSWORD)):
            raise RuntimeError("WexaFtpServer did not answer:\n" + inst.log()[-3000:])
        self.startup = time.perf_counter() - start
        self.startup_cpu = cpu_seconds(inst.proc.pid)

    def pids(self):
        return [self.inst.proc.pid]

    def get_all_users(self):
        """Seconds for GET /users/ (curl, as an administrator's script would) and the records it gave."""
        out = os.path.join(self.inst.folder, "users-reply.xml")
        r = subprocess.run(pinned(CLIENT_CPUS, ["curl", "-sS", "--max-time", "600", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD),
                                                "-o", out, "-w", "%{http_code} %{time_total}",
                                                "http://127.0.0.1:%d/users/" % self.admin_port]),
                           capture_output=True, text=True)
        code, elapsed = (r.stdout.split() + ["", ""])[:2]
        if r.returncode != 0 or code != "200":
            raise RuntimeError("GET /users/: %s %s" % (r.stdout, r.stderr))
        with open(out, "rb") as f:
            count = f.read().count(b"<Resource>")
        os.unlink(out)
        return float(elapsed), count

    def stop(self):
        self.inst.close()


class Vsftpd:
    """vsftpd with virtual users from a pam_userdb database, all mapped to the
    package's "ftp" account, as its users serve many accounts."""

    def __init__(self, work, root, users):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        db_load = shutil.which("db_load") or shutil.which("db5.3_load")
        if not os.path.exists("/usr/sbin/vsftpd") or not db_load:
            subprocess.run(["apt-get", "install", "-y", "vsftpd", "db5.3-util"], check=True, capture_output=True,
                           env=env)
            db_load = shutil.which("db_load") or shutil.which("db5.3_load")
        self.user, self.password = USER, PASSWORD
        self.port = free_port()
        text = os.path.join(work, "vusers.txt")
        with open(text, "w") as f:
            f.write("%s\n%s\n" % (USER, PASSWORD))
            for i in range(users):
                f.write("user%06d\nother-password\n" % i)
        db = os.path.join(work, "vusers")
        subprocess.run([db_load, "-T", "-t", "hash", "-f", text, db + ".db"], check=True)
        with open("/etc/pam.d/" + PAM_SERVICE, "w") as f:
            f.write("auth required pam_userdb.so db=%s\naccount required pam_userdb.so db=%s\n" % (db, db))
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "anonymous_enable=NO", "local_enable=YES",
                "guest_enable=YES", "guest_username=ftp", "virtual_use_local_privs=YES",
                "local_root=%s" % root, "check_shell=NO", "userlist_enable=NO", "write_enable=NO",
                "pasv_enable=YES", "pasv_min_port=%d" % PASV_FIRST, "pasv_max_port=%d" % PASV_LAST,
                "max_clients=20000", "max_per_ip=20000", "xferlog_enable=NO", "dirmessage_enable=NO",
                "use_localtime=NO", "connect_from_port_20=NO", "secure_chroot_dir=/var/run/vsftpd/empty",
                "pam_service_name=%s" % PAM_SERVICE, ""]))
        self.sizes = {"vusers.db": os.path.getsize(db + ".db")}
        start = time.perf_counter()
        self.proc = subprocess.Popen(pinned(SERVER_CPUS, ["/usr/sbin/vsftpd", conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_listen(self.port, self.proc) or not first_logon(self.port, USER, PASSWORD, 30):
            self.stop()
            raise RuntimeError("vsftpd did not answer")
        self.startup = time.perf_counter() - start

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        try:
            os.unlink("/etc/pam.d/" + PAM_SERVICE)
        except OSError:
            pass


def run_wexa(binary, root, seconds, **config):
    server = Wexa(binary, root, **config)
    try:
        r = workload(server, seconds)
        r["startup"] = server.startup
        r["startupCpu"] = server.startup_cpu
        r["sizes"] = server.sizes
        try:
            r["getUsers"], r["getCount"] = server.get_all_users()
        except Exception as e:  # the figure is missing, the others stand
            print("GET /users/: %s" % e, file=sys.stderr)
        return r
    finally:
        server.stop()


# One client process of a parallel flood: each of its addresses connects once; prints how many were not refused.
FLOODER = r"""
import socket, sys
port, first, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
missed = 0
for i in range(count):
    with socket.socket() as s:
        s.bind(("127.%d.%d.%d" % (first, i // 250, i % 250 + 1), 0))
        s.connect(("127.0.0.1", port))
        missed += b"banned" not in s.recv(256)
print(missed)
"""


def ban_flood(binary, root, bans, count=300, clients=16, each=200):
    """A flood from count new addresses (127.1.x.y), each banned on its first connection, then count
    connections of the first of them again, then clients processes at once with each new addresses of their
    own (127.2.x.y on), with bans others in force: ms per connection of the first two, new flooders per second
    of the parallel one, and whether every ban is in the settings file once the server has stopped."""
    server = Wexa(binary, root, bans=bans, flooder=1)

    def refused(address):
        with socket.socket() as s:
            s.bind((address, 0))
            s.connect(("127.0.0.1", server.port))
            return b"banned" in s.recv(256)

    try:
        start = time.perf_counter()
        refusals = sum(refused("127.1.%d.%d" % (i // 250, i % 250 + 1)) for i in range(count))
        elapsed = time.perf_counter() - start
        # A flooder keeps coming back once banned.
        start = time.perf_counter()
        refusals += sum(refused("127.1.0.1") for _ in range(count))
        again = time.perf_counter() - start
        start = time.perf_counter()
        procs = [subprocess.Popen(pinned(PARALLEL_CLIENT_CPUS, [sys.executable, "-c", FLOODER, str(server.port),
                                                                str(2 + k), str(each)]), stdout=subprocess.PIPE, text=True)
                 for k in range(clients)]
        missed = sum(int(p.communicate()[0] or each) for p in procs)
        parallel = time.perf_counter() - start
        server.inst.stop()  # as a service stops it: what it holds is written first
        with open(os.path.join(server.inst.folder, "WexaFtpSettings.xml")) as f:
            text = f.read()
        # The check that the server listens came from 127.0.0.1, banned as well.
        kept = text.count("<Name>127.") - text.count("<Name>127.0.0.1<")
    finally:
        server.stop()
    return {"ms": elapsed * 1000 / count, "againMs": again * 1000 / count, "refused": refusals, "count": count,
            "parallelRate": clients * each / parallel, "parallelCount": clients * each, "clients": clients,
            "parallelRefused": clients * each - missed, "kept": kept}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    ap.add_argument("--before", help="bin folder of the build to compare with")
    ap.add_argument("--users", type=int, default=100000)
    ap.add_argument("--acls", type=int, default=10000)
    ap.add_argument("--vdirs", type=int, default=10000)
    ap.add_argument("--bans", type=int, default=10000)
    ap.add_argument("--acl-entries", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="cfgscale-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "small"))
    for i in range(FILES):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    for i in range(20):
        open(os.path.join(root, "entry-%02d.txt" % i), "w").close()

    configs = [("1 user, 1 ACL record", {}), ("%d users" % args.users, {"users": args.users}),
               ("%d ACL records" % args.acls, {"acls": args.acls}),
               ("%d user entries in one ACL record" % args.acl_entries, {"entries": args.acl_entries}),
               ("%d virtual folders" % args.vdirs, {"vdirs": args.vdirs}), ("%d IP bans" % args.bans, {"bans": args.bans})]
    builds = [("after", os.path.abspath(args.bin))]
    if args.before:
        builds.insert(0, ("before", os.path.abspath(args.before)))
    loads = [load_average()]
    results, floods = {}, {}
    try:
        for label, binary in builds:
            for name, config in configs:
                results[(label, name)] = run_wexa(binary, root, args.seconds, **config)
                loads.append(load_average())
                print("%s %s: %s" % (label, name, results[(label, name)]), file=sys.stderr, flush=True)
            for bans in (0, args.bans):
                floods[(label, bans)] = ban_flood(binary, root, bans)
                loads.append(load_average())
                print("%s flood with %d bans: %s" % (label, bans, floods[(label, bans)]), file=sys.stderr, flush=True)
        if not args.no_peer:
            for name, users in (("vsftpd, 1 virtual user", 0), ("vsftpd, %d virtual users" % args.users, args.users)):
                try:
                    server = Vsftpd(work, root, users)
                except Exception as e:  # the peer's figures are missing, ours stand
                    print("vsftpd: %s" % e, file=sys.stderr)
                    break
                try:
                    r = workload(server, args.seconds)
                    r["startup"] = server.startup
                    results[("peer", name)] = r
                finally:
                    server.stop()
                loads.append(load_average())
                print("peer %s: %s" % (name, r), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("Configuration size, FTP on loopback, %.0f s per figure (server cpus %s, client cpus %s, %s for the figures"
          " with many client processes, %d cpus)" % (args.seconds, SERVER_CPUS, CLIENT_CPUS, PARALLEL_CLIENT_CPUS,
                                                     os.cpu_count()))
    print("1-minute load average during the run: %s" % ", ".join("%.1f" % x for x in loads))
    for label in [b[0] for b in builds] + ["peer"]:
        rows = [(k[1], v) for k, v in results.items() if k[0] == label]
        if not rows:
            continue
        base = rows[0][1]
        print()
        print("%s:" % ("WexaFtp " + label if label != "peer" else "vsftpd, pam_userdb virtual users"))
        print("| configuration | 4 KiB files/s | logons/s | memory (PSS) | start-up (CPU) | GET /users/ (records) |")
        print("|---|---|---|---|---|---|")
        for name, r in rows:
            ratio = lambda key: (" (%.2fx)" % (r[key] / base[key]) if base[key] and r is not base else "")  # noqa
            get = "%.2f s (%d)" % (r["getUsers"], r["getCount"]) if "getUsers" in r else "-"
            errors = ""
            if r["smallErrors"] or r["logonErrors"]:
                errors = " [errors: %d files, %d logons]" % (r["smallErrors"], r["logonErrors"])
            cpu = " (%.2f s)" % r["startupCpu"] if "startupCpu" in r else ""
            print("| %s | %.0f%s | %.0f%s | %.0f MB | %.2f s%s | %s |%s" % (
                name, r["small"], ratio("small"), r["logons"], ratio("logons"), r["pss"], r["startup"], cpu, get,
                errors))
        sizes = {}
        for _, r in rows:
            for k, v in r.get("sizes", {}).items():
                sizes[k] = max(sizes.get(k, 0), v)
        if sizes:
            print("largest files: " + ", ".join("%s %.1f MB" % (k, v / 1e6) for k, v in sorted(sizes.items())))
        for bans in sorted(b for lb, b in floods if lb == label):
            f = floods[(label, bans)]
            print("flood from %d new addresses, each banned, with %d bans in force: %.1f ms per connection, "
                  "then %.1f ms per connection of one of them coming back; %d of %d refused; then %d new addresses "
                  "from %d clients at once: %.0f banned per second, %d refused; %d of the %d new bans in the file "
                  "after the stop" % (f["count"], bans, f["ms"], f["againMs"], f["refused"], 2 * f["count"],
                                      f["parallelCount"], f["clients"], f["parallelRate"], f["parallelRefused"], f["kept"],
                                      f["count"] + f["parallelCount"]))


if __name__ == "__main__":
    main()
