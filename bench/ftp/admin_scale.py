#!/usr/bin/env python3
"""What administering a large configuration costs: a real WexaFtpServer
instance with --users users in Users.xml and --acls ACL records in
Acls.xml, against one with the benchmark user and one record, through the
administration interface with curl as an administrator's script runs it:

  start-up (to the first logon answered), GET /users/, PUT of a new user,
  PUT changing one user, DELETE of one user, PUT of one ACL record: the time
  of each and the server's PSS after it;
  then 4 KiB files and logons per second (config_scale.py's workload) while
  one change a second goes in (a user changed, an ACL record changed, by
  turns), against the same on the small configuration;
  and, on an instance started from the generated Users.xml (another form
  than the server's own, as another program writes it), the first change
  after GET /users/, as an administrator's first session makes it.

Goals: each change < 0.3 s, GET /users/ < 1 s, PSS < 200 MiB after every
step, files and logons per second >= 0.9x of the small configuration.

Each instance starts from a Users.xml the server wrote itself (as an
installation restarts), or with --generated from the generated short form.

Usage: admin_scale.py [--bin BUILD/bin] [--users 100000] [--acls 10000] [--seconds 5] [--generated]
Not run by ctest.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import config_scale as cs  # noqa: E402
from config_scale import ADMIN, ADMIN_PASSWORD, Wexa, workload  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, pinned  # noqa: E402
from procstat import pss_kib  # noqa: E402


def curl(server, method, path, body=None):
    """Seconds for one request; raises unless curl and the server both succeed."""
    cmd = ["curl", "-sS", "--max-time", "600", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD), "-o", "/dev/null",
           "-w", "%{http_code} %{time_total}", "-X", method]
    if body is not None:
        cmd += ["--data-binary", body, "-H", "Content-Type: text/xml"]
    cmd.append("http://127.0.0.1:%d%s" % (server.admin_port, path))
    r = subprocess.run(pinned(CLIENT_CPUS, cmd), capture_output=True, text=True)
    code, elapsed = (r.stdout.split() + ["", ""])[:2]
    if r.returncode != 0 or code != "200":
        raise RuntimeError("%s %s: %s %s" % (method, path, r.stdout, r.stderr))
    return float(elapsed)


def user_body(name, description):
    return ("<Resource><Name>%s</Name><Password>%s</Password><Description>%s</Description>"
            "<HomeDirectory>/</HomeDirectory><IsEnabled>1</IsEnabled></Resource>"
            % (name, cs.wexa_instance.password_digest("new-password"), description))


def changed_user_body(name, description, home):
    """No password: the stored one stays (no key derivation in the figure)."""
    return ("<Resource><Name>%s</Name><Description>%s</Description><HomeDirectory>%s</HomeDirectory>"
            "<IsEnabled>1</IsEnabled></Resource>" % (name, description, home))


def acl_body(name, access):
    return ("<Resource><Name>%s</Name><InheritParent>1</InheritParent><Entries><Name>%s</Name>"
            "<Access>%d</Access></Entries></Resource>" % (name, cs.USER, access))


def pss(server):
    return pss_kib(server.pids()) / 1024.0


def steps(server, root, users):
    """The administration steps on one instance: [(name, seconds, PSS MiB)]."""
    out = [("start-up", server.startup, pss(server))]
    # The records the steps change exist in both configurations.
    other = "user%06d" % (users // 2) if users else ADMIN
    head = root.rstrip("/") + "/"
    acl = head + "other/f%05d/" % 0
    out.append(("GET /users/", curl(server, "GET", "/users/"), pss(server)))
    out.append(("PUT new user", curl(server, "PUT", "/users/newuser1", user_body("newuser1", "new")), pss(server)))
    out.append(("PUT changing one", curl(server, "PUT", "/users/" + other, changed_user_body(other, "changed", root)),
                pss(server)))
    out.append(("DELETE one", curl(server, "DELETE", "/users/newuser1"), pss(server)))
    out.append(("PUT of an ACL", curl(server, "PUT", "/security/acl/" + acl, acl_body(acl, 1)), pss(server)))
    return out


def streamed(server, root, users, seconds):
    """The workload while one change a second goes in: its figures and the changes' times."""
    other = "user%06d" % (users // 3) if users else ADMIN
    acl = root.rstrip("/") + "/other/f%05d/" % 1
    stop = threading.Event()
    times, errors = [], []

    def changes():
        i = 0
        while not stop.is_set():
            start = time.monotonic()
            try:
                if i % 2 == 0:
                    times.append(curl(server, "PUT", "/users/" + other, changed_user_body(other, "change %d" % i, root)))
                else:
                    times.append(curl(server, "PUT", "/security/acl/" + acl, acl_body(acl, 1 + i % 2)))
            except RuntimeError as e:
                errors.append(str(e))
            i += 1
            stop.wait(max(0.0, 1.0 - (time.monotonic() - start)))

    thread = threading.Thread(target=changes)
    thread.start()
    try:
        r = workload(server, seconds)
    finally:
        stop.set()
        thread.join()
    r["changes"] = times
    r["changeErrors"] = errors
    return r


def own_form(binary, root, users, acls):
    """Users.xml as the server itself writes it (after one change): what a
    running installation restarts with. The generated file is in a short form
    of its own, which the first change after start writes anew, every record."""
    server = Wexa(binary, root, users=users, acls=acls)
    try:
        other = "user%06d" % (users // 4) if users else ADMIN
        curl(server, "PUT", "/users/" + other, changed_user_body(other, "written once", root))
        with open(os.path.join(server.inst.folder, "Users.xml"), encoding="utf-8", newline="") as f:
            return f.read()
    finally:
        server.stop()


def foreign_first_change(binary, root, users, acls):
    """The first change after a start from a file in another form: (seconds, PSS MiB)."""
    server = Wexa(binary, root, users=users, acls=acls)
    try:
        curl(server, "GET", "/users/")
        other = "user%06d" % (users // 5) if users else ADMIN
        seconds = curl(server, "PUT", "/users/" + other, changed_user_body(other, "first", root))
        return seconds, pss(server)
    finally:
        server.stop()


def run(binary, root, seconds, users, acls, generated=False):
    text = None if generated else own_form(binary, root, users, acls)
    server = Wexa(binary, root, users=users, acls=acls, users_text=text)
    try:
        result = {"steps": steps(server, root, users)}
        result["stream"] = streamed(server, root, users, seconds)
        result["pssEnd"] = pss(server)
        result["sizes"] = server.sizes
    finally:
        server.stop()
    result["foreign"] = foreign_first_change(binary, root, users, acls)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    ap.add_argument("--users", type=int, default=100000)
    ap.add_argument("--acls", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--generated", action="store_true",
                    help="start from the generated Users.xml, not from one the server wrote")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="adminscale-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "small"))
    for i in range(cs.FILES):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    binary = os.path.abspath(args.bin)
    loads = [cs.load_average()]
    try:
        # Two ACL records in the small configuration: the ones the changes name.
        small = run(binary, root, args.seconds, 0, 2, args.generated)
        loads.append(cs.load_average())
        large = run(binary, root, args.seconds, args.users, args.acls, args.generated)
        loads.append(cs.load_average())
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("Administration of a large configuration, %.0f s of workload (%d cpus); 1-minute load: %s"
          % (args.seconds, os.cpu_count(), ", ".join("%.1f" % x for x in loads)))
    print("Users.xml %s" % ("as generated" if args.generated else "as the server wrote it"))
    print("files: " + ", ".join("%s %.1f MB" % (k, v / 1e6) for k, v in sorted(large["sizes"].items())))
    print()
    print("| step | 1 user, 2 ACL records | %d users, %d ACL records | PSS after (small / large) |"
          % (args.users, args.acls))
    print("|---|---|---|---|")
    rows = list(zip(small["steps"], large["steps"]))
    rows.append((("first change, from the generated file",) + small["foreign"], ("",) + large["foreign"]))
    for (name, t1, p1), (_, t2, p2) in rows:
        print("| %s | %.3f s | %.3f s | %.0f / %.0f MiB |" % (name, t1, t2, p1, p2))
    s, g = small["stream"], large["stream"]
    print()
    print("while one change a second goes in:")
    print("| figure | small | large | ratio |")
    print("|---|---|---|---|")
    for key, label in (("small", "4 KiB files/s"), ("logons", "logons/s")):
        print("| %s | %.0f | %.0f | %.2fx |" % (label, s[key], g[key], g[key] / s[key] if s[key] else 0))
    for r, label in ((s, "small"), (g, "large")):
        ch = r["changes"]
        if ch:
            print("%s: %d changes, slowest %.3f s, median %.3f s; PSS after %.0f MiB; errors: %d files, %d logons, "
                  "%d changes" % (label, len(ch), max(ch), sorted(ch)[len(ch) // 2], r["pss"], r["smallErrors"],
                                  r["logonErrors"], len(r["changeErrors"])))
        for e in r["changeErrors"][:3]:
            print("  " + e)
    print("PSS at the end: small %.0f MiB, large %.0f MiB" % (small["pssEnd"], large["pssEnd"]))


if __name__ == "__main__":
    main()
