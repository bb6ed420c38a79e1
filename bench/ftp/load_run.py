#!/usr/bin/env python3
"""A load run of a real WexaFtpServer instance on loopback, bounded in
sessions and time:

  350 sessions for --seconds (180 by default), each logging on once and then
  fetching a 64 KiB file over a fresh PASV connection again and again; for the
  middle third of that time 200 more connections from 50 loopback addresses
  (127.0.0.2 ...) send wrong passwords to existing users; then 1,000 idle
  logged-on sessions for a minute, then none.

Prints the server's RSS before the load, its peak, a minute after the load
(the idle sessions still open) and a minute after the idle sessions closed;
the time of a fresh logon (a user not logged on before) under load and while
the wrong passwords come, median and maximum; and the 425 replies per 10,000
passive transfers. The bans of the attack protection are raised so that the
guessing goes on for the whole window (the worst case for the other logons);
--bans keeps the defaults, which ban the guessing addresses.

Usage: load_run.py [--bin BUILD/bin] [--seconds 180] [--sessions 350] [--idle 1000] [--bans]
Not run by ctest.
"""
import argparse
import ctypes
import multiprocessing
import os
import random
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import SERVER_CPUS, pinned  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

USER, PASSWORD = "load", "Load run 7"
FRESH = 2000  # users that each log on once, for the fresh-logon times
PROCESSES = 14
FILE_BYTES = 64 * 1024


def verifier(_):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.restype = ctypes.c_char_p
    setting = lib.crypt_gensalt(b"$y$", 0, os.urandom(16), 16)
    return lib.crypt(wexa_instance.password_digest(PASSWORD).encode(), setting).decode()


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Control:
    """One FTP control connection, read line by line."""

    def __init__(self, port, source="127.0.0.1", timeout=120):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")
        self.reply()

    def reply(self):
        line = self.file.readline()
        while len(line) > 3 and line[3:4] == b"-":
            code = line[:3]
            line = self.file.readline()
            while not line.startswith(code + b" "):
                if not line:
                    break
                line = self.file.readline()
        return line.decode(errors="replace").strip()

    def cmd(self, text):
        self.sock.sendall((text + "\r\n").encode())
        return self.reply()

    def login(self, user, password):
        self.cmd("USER " + user)
        return self.cmd("PASS " + password)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def transfer_session(port, until, counts):
    try:
        c = Control(port)
        if not c.login(USER, PASSWORD).startswith("230"):
            counts["failed_logons"] += 1
            return
        c.cmd("TYPE I")
        while time.time() < until:
            r = c.cmd("PASV")
            if r.startswith("425"):  # no passive port found: a transfer refused
                counts["425"] += 1
                counts["transfers"] += 1
                continue
            if not r.startswith("227"):
                counts["pasv_errors"] += 1
                continue
            nums = r[r.index("(") + 1:r.index(")")].split(",")
            data_port = int(nums[4]) * 256 + int(nums[5])
            d = socket.create_connection(("127.0.0.1", data_port), timeout=60)
            r = c.cmd("RETR file.bin")
            if r.startswith("425"):
                counts["425"] += 1
                counts["transfers"] += 1
                d.close()
                continue
            got = 0
            while True:
                chunk = d.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            d.close()
            r = c.reply()
            counts["transfers"] += 1
            if r.startswith("425"):
                counts["425"] += 1
        c.cmd("QUIT")
        c.close()
    except OSError:
        counts["session_errors"] += 1


def transfer_process(args):
    port, sessions, until = args
    counts = {"transfers": 0, "425": 0, "pasv_errors": 0, "failed_logons": 0, "session_errors": 0}
    lock = threading.Lock()

    class Shared(dict):
        def __missing__(self, key):
            return 0

    shared = Shared(counts)

    def run():
        local = Shared()
        transfer_session(port, until, local)
        with lock:
            for k, v in local.items():
                shared[k] += v

    threads = [threading.Thread(target=run) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return dict(shared)


def guesser(port, source, users, until, stop):
    while time.time() < until and not stop.is_set():
        try:
            c = Control(port, source, timeout=60)
            for _ in range(20):
                if time.time() >= until:
                    break
                r = c.login(random.choice(users), "wrong password")
                if not r.startswith("530"):
                    break
            c.close()
        except OSError:
            time.sleep(0.05)


def fresh_logons(port, names, until, out):
    while time.time() < until and names:
        name = names.pop()
        began = time.monotonic()
        try:
            c = Control(port)
            ok = c.login(name, PASSWORD).startswith("230")
            c.close()
        except OSError:
            ok = False
        out.append((time.monotonic() - began, ok))
        time.sleep(0.25)


def summary(samples):
    times = [t for t, ok in samples if ok]
    if not times:
        return "none"
    return "median %.0f ms, max %.0f ms (%d logons, %d failed)" % (
        1000 * statistics.median(times), 1000 * max(times), len(times), sum(1 for _, ok in samples if not ok))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--sessions", type=int, default=350)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--bans", action="store_true", help="keep the attack protection's default bans")
    args = ap.parse_args()
    if args.bin:
        wexa_instance.SERVER = os.path.join(args.bin, "WexaFtpServer")
    seconds = max(10, min(args.seconds, 1800))
    sessions = max(1, min(args.sessions, 2000))
    idle = max(0, min(args.idle, 5000))

    inst = Instance("1")
    port = free_port()
    fresh = ["fresh%04d" % i for i in range(FRESH)]
    with multiprocessing.Pool() as pool:
        stored = pool.map(verifier, range(FRESH + 1))
    users = [{"Name": USER, "Password": stored[0], "HomeDirectory": inst.files, "AccountType": "Built-in",
              "IsEnabled": 1}]
    users += [{"Name": n, "Password": v, "HomeDirectory": inst.files, "AccountType": "Built-in", "IsEnabled": 1}
              for n, v in zip(fresh, stored[1:])]
    inst.write("Users.xml", items(users))
    inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [u["Name"] for u in users]},
                                        {"Name": "Administrators", "UserNames": []}]))
    inst.write("Acls.xml", items([{"Name": inst.files + "/", "InheritParent": 0,
                                   "GroupEntries": {"Name": "Everyone", "Access": 1}}]))
    protection = {"NumberOfConnectionsToBecomeFlooder": 1000000, "SecondsToCountFlood": 1}
    if not args.bans:
        protection.update({"InvalidLoginAttemptsToBanIp": 4294967295, "InvalidLoginAttemptsToLockAccount": 4294967295})
    inst.write("WexaFtpSettings.xml", items([{"Name": "settings", "AttackProtection": protection}]))
    inst.set_access_points([("Plain FTP", port)])
    with open(os.path.join(inst.files, "file.bin"), "wb") as f:
        f.write(os.urandom(FILE_BYTES))
    inst.hold_service_lock()
    inst.proc = subprocess.Popen(pinned(SERVER_CPUS, [wexa_instance.SERVER, inst.server_id]), env=inst.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        if not inst.wait_port(port, 60):
            raise RuntimeError("the server did not listen:\n" + inst.log()[-3000:])
        pid = inst.proc.pid
        time.sleep(2)
        before = rss_mib(pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_mib(pid))
                time.sleep(0.2)

        sampler = threading.Thread(target=sample)
        sampler.start()

        start = time.time()
        until = start + seconds
        per = [sessions // PROCESSES + (1 if i < sessions % PROCESSES else 0) for i in range(PROCESSES)]
        pool = multiprocessing.Pool(PROCESSES)
        pending = pool.map_async(transfer_process, [(port, n, until) for n in per if n])
        # Fresh logons under load alone, then while the guessing runs.
        names = list(fresh)
        under_load, under_attack = [], []
        attack_from, attack_to = start + seconds / 3.0, start + 2 * seconds / 3.0
        fresh_logons(port, names, attack_from, under_load)
        stop = threading.Event()
        guessers = [threading.Thread(target=guesser, args=(port, "127.0.0.%d" % (2 + i % 50), fresh, attack_to, stop))
                    for i in range(200)]
        for t in guessers:
            t.start()
        fresh_logons(port, names, attack_to, under_attack)
        stop.set()
        for t in guessers:
            t.join()
        fresh_logons(port, names, until, under_load)
        results = pending.get(seconds + 600)
        pool.close()
        pool.join()
        load_end = time.time()
        counts = {}
        for r in results:
            for k, v in r.items():
                counts[k] = counts.get(k, 0) + v

        # Idle sessions for a minute, then none.
        held = []
        for i in range(idle):
            try:
                c = Control(port)
                if c.login(names.pop() if names else USER, PASSWORD).startswith("230"):
                    held.append(c)
                else:
                    c.close()
            except OSError:
                pass
        time.sleep(max(0.0, load_end + 60 - time.time()))
        after_load = rss_mib(pid)
        for c in held:
            c.close()
        time.sleep(60)
        after_idle = rss_mib(pid)
        sampling.set()
        sampler.join()

        transfers = max(1, counts.get("transfers", 0))
        print("server cores %s; %d sessions for %d s, 200 guessing connections from 50 addresses for the middle "
              "third (%s), then %d idle sessions (%d held) for a minute" % (
                  SERVER_CPUS, sessions, seconds, "default bans" if args.bans else "no bans", idle, len(held)))
        print("RSS: before %.0f MiB, peak %.0f MiB, a minute after the load %.0f MiB (idle sessions open), "
              "a minute after they closed %.0f MiB" % (before, peak[0], after_load, after_idle))
        print("fresh logon under load: %s" % summary(under_load))
        print("fresh logon while wrong passwords come: %s" % summary(under_attack))
        print("passive transfers %d, 425 replies (to PASV or RETR) %d: %.1f per 10,000; other PASV errors %d, "
              "session errors %d" % (
            counts.get("transfers", 0), counts.get("425", 0), 10000.0 * counts.get("425", 0) / transfers,
            counts.get("pasv_errors", 0), counts.get("session_errors", 0)))
    finally:
        inst.close()


if __name__ == "__main__":
    main()
