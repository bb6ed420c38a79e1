#!/usr/bin/env python3
"""HTTP file-access benchmark: WexaFtp's HTTP server against nginx, in one run
on loopback with the same client (curl), each figure twice: with Basic
authentication on both (nginx checks a {SSHA} hash, which is cheap; WexaFtp
remembers the connection's logon), and with none on both (a public nginx
server; WexaFtp's anonymous user).

  Download of one 1 GiB file, of 2000 small files (4 KiB) over one
  keep-alive connection, and keep-alive requests of one 4 KiB file with wrk
  (4 threads, 64 connections: requests/s and p99 latency). Under the 1 GiB
  download and the wrk figure: the server's CPU time (user and system, of
  all of nginx's workers) per GiB and per request, steadier than the rates
  on a machine whose speed drifts, and curl's per GiB. The two servers take
  the first turn by turns.

nginx runs as its users tune it: one worker per core the server is given,
access_log off, sendfile on. Both configurations are printed with the figures.
The keep-alive figure is also taken against a third, public nginx server that
writes its access log (one write per request, on the file system of
WexaFtp's own log), as WexaFtp logs every request.

Usage: http_vs_nginx.py [--bin BUILD/bin] [--runs 3] [--size-mib 1024] [--files 2000] [--only big,small,wrk,logged]
Needs nginx (installed with apt-get when missing). Not run by ctest.
"""
import argparse
import base64
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, SERVER_CPUS, cpu_count, pinned  # noqa: E402
from procstat import cpu_ticks, descendants  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402
from wexa_instance import Instance, free_port, items  # noqa: E402

USER, PASSWORD = "bench", "bench-password"
ANONYMOUS = ("anonymous", "guest@")
MODES = ("auth", "public")


def credentials(server, mode):
    """Basic credentials the client sends: none to the public nginx."""
    if mode == "auth":
        return (USER, PASSWORD)
    return ANONYMOUS if server == "wexa" else None


def user_args(cred):
    return ["-u", "%s:%s" % cred] if cred else []


def make_files(root, size_mib, count):
    os.makedirs(os.path.join(root, "small"))
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(size_mib):
            f.write(block)
    for i in range(count):
        with open(os.path.join(root, "small", "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))


def curl_big(port, cred, client_cpu=None):
    """Bytes per second; client_cpu, a list, gets curl's CPU seconds."""
    before = os.times()
    out = subprocess.run(pinned(CLIENT_CPUS, ["curl", "-s", "-S"] + user_args(cred) + ["-o", "/dev/null",
                                              "-w", "%{http_code} %{size_download} %{time_total}",
                                              "http://127.0.0.1:%d/big.bin" % port]),
                         capture_output=True, check=True, text=True).stdout.split()
    after = os.times()
    if out[0] != "200":
        raise RuntimeError("big download answered %s" % out[0])
    if client_cpu is not None:
        client_cpu.append(after.children_user - before.children_user + after.children_system
                          - before.children_system)
    return int(out[1]) / float(out[2])


def curl_small(port, cred, count, folder):
    config = os.path.join(folder, "urls-%d.txt" % port)
    with open(config, "w") as f:
        for i in range(count):
            f.write('url = "http://127.0.0.1:%d/small/f%05d.bin"\noutput = "/dev/null"\n' % (port, i))
    start = time.perf_counter()
    out = subprocess.run(pinned(CLIENT_CPUS, ["curl", "-s", "-S"] + user_args(cred) + ["-K", config,
                                              "-w", "%{http_code}\n"]),
                         capture_output=True, check=True, text=True).stdout.split()
    elapsed = time.perf_counter() - start
    if out.count("200") != count:
        raise RuntimeError("small files: %d of %d answered 200" % (out.count("200"), count))
    return count / elapsed


def wrk_small(port, cred, seconds):
    if not shutil.which("wrk"):
        subprocess.run(["apt-get", "install", "-y", "wrk"], check=True, capture_output=True)
    header = []
    if cred:
        header = ["-H", "Authorization: Basic " + base64.b64encode(("%s:%s" % cred).encode()).decode()]
    out = subprocess.run(pinned(CLIENT_CPUS, ["wrk", "-t4", "-c64", "-d%ds" % seconds, "--latency"] + header +
                                             ["http://127.0.0.1:%d/small/f00000.bin" % port]),
                         capture_output=True, check=True, text=True).stdout
    rate = p99 = None
    requests = 0
    for line in out.splitlines():
        parts = line.split()
        if "requests in" in line:
            requests = int(parts[0])
        if line.startswith("Requests/sec:"):
            rate = float(parts[1])
        elif parts[:1] == ["99%"]:
            v = parts[1]
            p99 = float(v[:-2]) if v.endswith("ms") else float(v[:-2]) / 1000 if v.endswith("us") else \
                float(v[:-1]) * 1000
        elif "Non-2xx" in line:
            raise RuntimeError("wrk: " + line)
    return rate, p99, requests


def cpu_seconds(pids):
    return cpu_ticks(pids) / os.sysconf("SC_CLK_TCK")


def start_wexa(files):
    inst = Instance("1")
    port = free_port()
    users = [{"Name": USER, "Password": wexa_instance.password_verifier(PASSWORD), "HomeDirectory": files,
              "AccountType": "Built-in", "IsEnabled": 1},
             # The public figures: any password logs the anonymous user on.
             {"Name": ANONYMOUS[0], "HomeDirectory": files, "HomeDirectoryLock": 1, "AccountType": "Built-in",
              "IsEnabled": 1}]
    config = {
        "Users.xml": items(users),
        "UserGroups.xml": items([{"Name": "Everyone", "UserNames": [USER, ANONYMOUS[0]]},
                                 {"Name": "Administrators", "UserNames": []}]),
        "Acls.xml": items([{"Name": files.rstrip("/") + "/", "InheritParent": 0,
                            "GroupEntries": {"Name": "Everyone", "Access": 1}}]),
        # The flood rule (200 connections in 5 s) would ban the benchmark client.
        "WexaFtpSettings.xml": items([{"Name": "settings", "AttackProtection": {
            "NumberOfConnectionsToBecomeFlooder": 1000000, "SecondsToCountFlood": 1}}]),
        "AccessPoints.xml": items([{"Name": "HTTP:%d" % port, "Type": "HTTP", "IpAddress": "127.0.0.1",
                                    "Port": port, "HttpSettings": {"AllowDirectoryListing": 1, "Icons": 3,
                                                                   "AllowFileUploads": 0, "AllowCompression": 0}}]),
    }
    for name, text in config.items():
        inst.write(name, text)
    shown = []
    for name, text in config.items():
        # The verifier is left out of what is printed.
        lines = [line for line in text.splitlines() if "<Password>" not in line]
        shown.append("--- %s\n%s" % (name, "\n".join(lines)))
    inst.shown_config = "\n".join(shown)
    inst.hold_service_lock()
    argv = pinned(SERVER_CPUS, [wexa_instance.SERVER, inst.server_id])
    inst.proc = subprocess.Popen(argv, env=inst.env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if not inst.wait_port(port, 30):
        raise RuntimeError("WexaFtpServer did not listen:\n" + inst.log()[-2000:])
    return inst, port


def ssha(password):
    """A {SSHA} entry: nginx checks it with one SHA-1, as cheap as a remembered logon."""
    salt = os.urandom(8)
    return "{SSHA}" + base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()


def start_nginx(files, folder):
    """nginx with an authenticated and a public server, and a public one that writes its access log;
    returns (proc, ports by mode and "logged", configuration)."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        subprocess.run(["apt-get", "install", "-y", "nginx"], check=True, capture_output=True)
    port, public_port, logged_port = free_port(), free_port(), free_port()
    # Beside WexaFtp's instance folders (the system's temporary folder), not
    # in the tmpfs of the files: both logs are written to the same kind of
    # file system.
    log_dir = tempfile.mkdtemp(prefix="wexa-http-bench-log-")
    with open(os.path.join(folder, "htpasswd"), "w") as f:
        f.write("%s:%s\n" % (USER, ssha(PASSWORD)))
    conf = os.path.join(folder, "nginx.conf")
    text = """
user root;
daemon off;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        auth_basic "bench";
        auth_basic_user_file {d}/htpasswd;
    }}
    server {{
        listen 127.0.0.1:{public_port};
        root {root};
    }}
    server {{
        listen 127.0.0.1:{logged_port};
        root {root};
        access_log {log_dir}/access.log;
    }}
}}
""".format(d=folder, port=port, public_port=public_port, logged_port=logged_port, log_dir=log_dir, root=files,
           workers=cpu_count(SERVER_CPUS))
    with open(conf, "w") as f:
        f.write(text)
    proc = subprocess.Popen(pinned(SERVER_CPUS, [nginx, "-c", conf, "-p", folder]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    proc.access_log_dir = log_dir
    deadline = time.time() + 20
    import socket
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            socket.create_connection(("127.0.0.1", public_port), timeout=1).close()
            socket.create_connection(("127.0.0.1", logged_port), timeout=1).close()
            return proc, {"auth": port, "public": public_port, "logged": logged_port}, text
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    shutil.rmtree(log_dir, ignore_errors=True)
    raise RuntimeError("nginx did not listen: " + open(os.path.join(folder, "error.log")).read())


def stop_servers(nginx, inst, work):
    """Ends what start_nginx and start_wexa started and removes the work folder."""
    if nginx and nginx.poll() is None:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait(10)
    if nginx:
        shutil.rmtree(getattr(nginx, "access_log_dir", ""), ignore_errors=True)
    if inst:
        inst.close()
    shutil.rmtree(work, ignore_errors=True)


def print_keep_alive(w, n):
    """The wrk figure's rows: ours (w) and nginx's (n) medians."""
    print("%-28s %12.0f /s %12.0f /s %8.2f" % ("4 KiB keep-alive, wrk 4x64", w["wrk"], n["wrk"], w["wrk"] / n["wrk"]))
    print("%-28s %12.1f ms %12.1f ms %8.2f" % ("  p99 latency", w["p99"], n["p99"],
                                                n["p99"] / w["p99"] if w["p99"] else 0))
    print("%-28s %12.1f us %12.1f us %8.2f" % ("  server CPU per request", w["wrkCpu"], n["wrkCpu"],
                                                n["wrkCpu"] / w["wrkCpu"] if w["wrkCpu"] else 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="folder of WexaFtpServer (build/bin)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--only", default="", help="comma-separated figures to run: big, small, wrk, logged")
    ap.add_argument("--modes", default=",".join(MODES), help="comma-separated: auth, public")
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    want = lambda key: not only or key in only  # noqa: E731
    modes = [m for m in MODES if m in args.modes.split(",")]
    if args.bin:
        wexa_instance.SERVER = os.path.join(os.path.abspath(args.bin), "WexaFtpServer")

    # tmpfs: the figures measure the servers, not the disk.
    work = tempfile.mkdtemp(prefix="wexa-http-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(work, 0o755)
    files = os.path.join(work, "files")
    os.makedirs(files)
    make_files(files, args.size_mib, args.files)
    inst = nginx = None
    try:
        inst, wexa_port = start_wexa(files)
        nginx, nginx_ports, nginx_conf = start_nginx(files, work)
        ports = {"wexa": {m: wexa_port for m in MODES}, "nginx": nginx_ports}
        # The server's CPU time per figure is steadier than its rate on a
        # machine whose speed drifts: nginx's is that of its workers.
        pids = {"wexa": [inst.proc.pid], "nginx": descendants(nginx.pid)}
        figures = ("big", "small", "wrk", "p99", "bigCpu", "bigClient", "wrkCpu")
        results = {(k, m): {f: [] for f in figures} for k in ports for m in MODES}
        logged = {"wrk": [], "p99": [], "wrkCpu": []}
        load_before = os.getloadavg()
        for run in range(args.runs):
            for mode in modes:
                # Each run the other server goes first: what the last figure
                # left behind (pages to free, sockets closing) meets both alike.
                for name in ("wexa", "nginx")[run % 2:] + ("wexa", "nginx")[:run % 2]:
                    port, cred = ports[name][mode], credentials(name, mode)
                    r = results[(name, mode)]
                    # One untimed request first, on every server alike: a
                    # server's first check of a password (WexaFtp's is a slow
                    # hash it then remembers for a minute) is no transfer's.
                    curl_small(port, cred, 1, work)
                    if want("big"):
                        before = cpu_seconds(pids[name])
                        client = []
                        r["big"].append(curl_big(port, cred, client))
                        r["bigCpu"].append((cpu_seconds(pids[name]) - before) * 1024 / args.size_mib)
                        r["bigClient"].append(client[0] * 1024 / args.size_mib)
                    if want("small"):
                        r["small"].append(curl_small(port, cred, args.files, work))
                    if want("wrk"):
                        before = cpu_seconds(pids[name])
                        rate, p99, requests = wrk_small(port, cred, args.wrk_seconds)
                        r["wrkCpu"].append((cpu_seconds(pids[name]) - before) * 1e6 / max(requests, 1))
                        r["wrk"].append(rate)
                        r["p99"].append(p99)
            if not want("logged"):
                continue
            # The public keep-alive figure once more, against the nginx that logs.
            before = cpu_seconds(pids["nginx"])
            rate, p99, requests = wrk_small(nginx_ports["logged"], None, args.wrk_seconds)
            logged["wrkCpu"].append((cpu_seconds(pids["nginx"]) - before) * 1e6 / max(requests, 1))
            logged["wrk"].append(rate)
            logged["p99"].append(p99)
        load_after = os.getloadavg()
        print("--- nginx configuration%s" % nginx_conf)
        print(inst.shown_config)
        print("\nHTTP benchmark on loopback, median of %d runs (server cpus %s, client cpus %s)"
              % (args.runs, SERVER_CPUS, CLIENT_CPUS))
        print("load average (1, 5, 15 min): %.1f %.1f %.1f before, %.1f %.1f %.1f after, on %d cores"
              % (load_before + load_after + (os.cpu_count(),)))
        # A figure left out by --only shows as 0.
        medians = {key: {f: statistics.median(v) if v else 0.0 for f, v in r.items()}
                   for key, r in results.items()}
        for mode in modes:
            w, n = medians[("wexa", mode)], medians[("nginx", mode)]
            print("\n%s" % ("Basic authentication on both (nginx: {SSHA} user file)" if mode == "auth" else
                            "No authentication on both (nginx: public server; WexaFtp: anonymous user)"))
            print("%-28s %14s %14s %8s" % ("", "WexaFtp", "nginx", "ratio"))
            if want("big"):
                print("%-28s %11.0f MB/s %11.0f MB/s %8.2f" % ("%d MiB download" % args.size_mib, w["big"] / 1e6,
                                                                n["big"] / 1e6, w["big"] / n["big"]))
                print("%-28s %11.3f s    %11.3f s    %8.2f" % ("  server CPU per GiB", w["bigCpu"], n["bigCpu"],
                                                                n["bigCpu"] / w["bigCpu"] if w["bigCpu"] else 0))
                print("%-28s %11.3f s    %11.3f s" % ("  client (curl) CPU per GiB", w["bigClient"], n["bigClient"]))
                runs = results[("wexa", mode)]["big"], results[("nginx", mode)]["big"]
                print("  each run, MB/s: WexaFtp %s; nginx %s" % tuple(" ".join("%.0f" % (v / 1e6) for v in x)
                                                                    for x in runs))
            if want("small"):
                print("%-28s %12.0f /s %12.0f /s %8.2f" % ("%d files of 4 KiB" % args.files, w["small"],
                                                            n["small"], w["small"] / n["small"]))
            if want("wrk"):
                print_keep_alive(w, n)
        if not want("logged") or "public" not in modes:
            return
        print("\nNo authentication, nginx with its access log on (WexaFtp as above)")
        print("%-28s %14s %14s %8s" % ("", "WexaFtp", "nginx", "ratio"))
        print_keep_alive(medians[("wexa", "public")], {f: statistics.median(v) for f, v in logged.items()})
    finally:
        stop_servers(nginx, inst, work)


if __name__ == "__main__":
    main()
