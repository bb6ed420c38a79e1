#!/usr/bin/env python3
"""SFTP server benchmark: a WexaFtpServer instance's "Secure FTP" access point
against OpenSSH's sshd and sftp-server, in one run on loopback with the same
client (OpenSSH sftp) and the same cipher and MAC forced on it.

  get and put of a 1 GiB file with stock OpenSSH sftp (no cipher or MAC
  option: what both sides choose by default, against an sshd with its own
  default algorithms), and with aes128-ctr + hmac-sha2-256 and aes128-cbc +
  hmac-sha1 forced; median of --runs (the runs alternate between the two
  servers, each run's figure printed), connection set-up subtracted; the
  server's CPU time per byte (ours; sshd's children are not ours to see),
  and how busy the client's ssh process (the one that ciphers and MACs)
  was over each batch: near 100 %, the client is the bound.
  The sshd configurations and the algorithms each connection settled on are
  printed with the figures.

Usage: sftp_vs_openssh.py [--bin BUILD/bin] [--runs 3] [--size-mib 1024] [--pairs stock,aes128-ctr+hmac-sha2-256]
Runs sshd (openssh-server) with its own config and host key on a loopback
port, never the system's. Needs root. Not run by ctest.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from pinning import CLIENT_CPUS, SERVER_CPUS  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

USER, PASSWORD = "bench", "bench-password-1"
# None: stock sftp, no algorithm forced on either side.
PAIRS = [(None, None), ("aes128-ctr", "hmac-sha2-256"), ("aes128-cbc", "hmac-sha1")]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Wexa:
    name = "WexaFtp"

    def __init__(self, bin_dir, work):
        wexa_instance.BIN_DIR = bin_dir
        wexa_instance.SERVER = os.path.join(bin_dir, "WexaFtpServer")
        self.inst = wexa_instance.Instance()
        self.inst.add_users([(USER, PASSWORD)])
        self.port = wexa_instance.free_port()
        self.inst.write("AccessPoints.xml", wexa_instance.items([{
            "Name": "Secure FTP:%d" % self.port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
            "Port": self.port, "CertificateFileName": "host.key"}]))
        certificates = os.path.join(self.inst.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "3072"],
                       check=True, capture_output=True)
        self.inst.hold_service_lock()
        self.inst.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, wexa_instance.SERVER, "1"],
                                          env=self.inst.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        if not self.inst.wait_port(self.port, 30):
            raise RuntimeError("instance did not listen")
        self.files = self.inst.files
        askpass = os.path.join(work, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
        os.chmod(askpass, 0o700)
        self.env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        self.env.pop("DISPLAY", None)
        # Before -b, which would turn batch mode on (the first value given wins).
        self.options = ["-oBatchMode=no", "-oNumberOfPasswordPrompts=1"]
        self.login = ["%s@127.0.0.1" % USER]
        self.prefix = "/"  # paths as the user sees them

    def cpu(self):
        return cpu_seconds(self.inst.proc.pid)

    def stop(self):
        self.inst.close()


class OpenSsh:
    name = "OpenSSH"

    def __init__(self, work, stock=False):
        """stock: sshd with its default ciphers and MACs (the forced pairs
        need aes128-cbc, which it no longer offers by default)."""
        tag = "-stock" if stock else ""
        self.port = wexa_instance.free_port()
        self.files = os.path.join(work, "openssh-files")
        os.makedirs(self.files, exist_ok=True)
        key = os.path.join(work, "sshd_host_rsa")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", key], check=True)
        self.client_key = os.path.join(work, "client_key")
        if not os.path.exists(self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.client_key], check=True)
        authorized = os.path.join(work, "authorized_keys")
        shutil.copy(self.client_key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        conf = os.path.join(work, "sshd_config" + tag)
        algorithms = [] if stock else ["Ciphers aes128-ctr,aes128-cbc", "MACs hmac-sha2-256,hmac-sha1"]
        with open(conf, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey %s" % key,
                "PidFile %s" % os.path.join(work, "sshd%s.pid" % tag), "AuthorizedKeysFile %s" % authorized,
                "PermitRootLogin prohibit-password", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "UsePAM no", "StrictModes no", "Subsystem sftp /usr/lib/openssh/sftp-server"] + algorithms +
                ["Compression no", "UseDNS no", ""]))
        self.config = open(conf).read()
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "/usr/sbin/sshd", "-D", "-e", "-f", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import socket
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.env = dict(os.environ)
        self.options = ["-oBatchMode=yes", "-i", self.client_key]
        self.login = ["root@127.0.0.1"]
        self.prefix = self.files + "/"

    def cpu(self):
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def child_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            found = f.read().split()
        return int(found[0]) if found else None
    except OSError:
        return None


def sftp(server, commands, cipher, mac, log_level=None, client_cpu=None):
    """Seconds one sftp batch took (with log_level: also its messages). Without
    a cipher the client runs with OpenSSH's defaults (as stock as the
    logon allows: the host key and the password or key are the only options).
    client_cpu, a list, gets the CPU seconds of the client's ssh process (the
    one that ciphers and MACs), as last seen before it ended."""
    batch = tempfile.NamedTemporaryFile("w", delete=False, suffix=".batch")
    batch.write("\n".join(commands) + "\n")
    batch.close()
    algorithms = ["-oCiphers=" + cipher, "-oMACs=" + mac, "-oCompression=no"] if cipher else []
    level = log_level or os.environ.get("BENCH_SSH_LOGLEVEL", "ERROR")
    cmd = ["taskset", "-c", CLIENT_CPUS, "sftp"] + server.options + ["-oStrictHostKeyChecking=no",
           "-oUserKnownHostsFile=/dev/null", "-oLogLevel=" + level] + algorithms + [
           "-b", batch.name, "-P", str(server.port)] + server.login
    start = time.perf_counter()
    if client_cpu is None:
        r = subprocess.run(cmd, env=server.env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=900)
        returncode, stderr = r.returncode, r.stderr
    else:
        with tempfile.TemporaryFile("w+") as err:
            p = subprocess.Popen(cmd, env=server.env, stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL)
            ssh, seen = None, 0.0
            deadline = start + 900
            while p.poll() is None:
                if time.perf_counter() > deadline:
                    p.kill()
                    p.wait()
                    os.unlink(batch.name)
                    raise RuntimeError("%s: sftp did not end within 900 s" % server.name)
                ssh = ssh or child_of(p.pid)
                if ssh:
                    try:
                        seen = cpu_seconds(ssh)
                    except (OSError, IndexError, ValueError):
                        pass
                time.sleep(0.05)
            returncode = p.wait()
            err.seek(0)
            stderr = err.read()
        client_cpu.append(seen)
    elapsed = time.perf_counter() - start
    os.unlink(batch.name)
    if returncode != 0:
        raise RuntimeError("%s: sftp failed (exit %d): %s" % (server.name, returncode, stderr))
    return (elapsed, stderr) if log_level else elapsed


def negotiated(server, cipher, mac):
    """The cipher and MAC the connection settled on, from the client's own log."""
    _, log = sftp(server, ["pwd"], cipher, mac, log_level="DEBUG1")
    found = []
    for line in log.splitlines():
        if "kex: server->client cipher:" in line:
            found.append(line.split("kex: ", 1)[1].strip())
    return "; ".join(found) or "(not reported)"


def measure(servers, local, size, cipher, mac, runs):
    """{name: {"get"/"put": (median MB/s, median ns of server CPU per byte or None)}}. The runs
    alternate between the servers, each taking the first turn in turn: a drift of the machine
    (and the write-back of the last put's file) meets both alike."""
    setup = {s.name: statistics.median(sftp(s, ["pwd"], cipher, mac) for _ in range(3)) for s in servers}
    figures = {s.name: {} for s in servers}
    for what in ("get", "put"):
        rates = {s.name: [] for s in servers}
        cpus = {s.name: [] for s in servers}
        clients = {s.name: [] for s in servers}
        for i in range(runs):
            for server in servers[i % len(servers):] + servers[:i % len(servers)]:
                if what == "get":
                    commands = ["get %sbig.bin /dev/null" % server.prefix]
                else:
                    commands = ["put %s %sup-%d.bin" % (local, server.prefix, i)]
                before = server.cpu()
                client = []
                total = sftp(server, commands, cipher, mac, client_cpu=client)
                elapsed = total - setup[server.name]
                after = server.cpu()
                rates[server.name].append(size / max(elapsed, 1e-3) / 1e6)
                # Of the whole batch's time: near 1, the client's ssh is the bound.
                clients[server.name].append(client[0] / max(total, 1e-3))
                if before is not None:
                    cpus[server.name].append((after - before) * 1e9 / size)
                if what == "put":
                    os.unlink(os.path.join(server.files, "up-%d.bin" % i))
        for server in servers:
            name = server.name
            figures[name][what] = (statistics.median(rates[name]),
                                   statistics.median(cpus[name]) if cpus[name] else None, rates[name],
                                   statistics.median(clients[name]))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("WEXA_BIN_DIR", os.path.join(HERE, "../../build/bin")))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--pairs", default="stock,aes128-ctr+hmac-sha2-256,aes128-cbc+hmac-sha1",
                    help="comma-separated: stock, or cipher+mac")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (sshd needs it)")
    pairs = [(None, None) if p == "stock" else tuple(p.split("+", 1)) for p in args.pairs.split(",") if p]
    size = args.size_mib * 1024 * 1024
    work = tempfile.mkdtemp(prefix="sftpbench-")
    local = os.path.join(work, "local.bin")
    with open(local, "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1024 * 1024))
    wexa, peers = None, {}
    load_before = os.getloadavg()
    try:
        wexa = Wexa(args.bin, work)
        shutil.copy(local, os.path.join(wexa.files, "big.bin"))
        for stock in sorted({cipher is None for cipher, _ in pairs}):
            peers[stock] = OpenSsh(work, stock=stock)
        shutil.copy(local, os.path.join(peers[next(iter(peers))].files, "big.bin"))
        for stock, peer in peers.items():
            print("=== OpenSSH sshd configuration (%s)\n%s" % ("its default algorithms" if stock else "forced pairs",
                                                               peer.config.strip()))
        print("=== WexaFtp: one \"Secure FTP\" access point, RSA 3072 host key, one user with a password; "
              "logging and the policy handler as configured by default")
        print("\nSFTP %d MiB over loopback, server on cores %s, client (OpenSSH sftp) on %s, median of %d"
              % (args.size_mib, SERVER_CPUS, CLIENT_CPUS, args.runs))
        for cipher, mac in pairs:
            peer = peers[cipher is None]
            label = "stock sftp" if cipher is None else "%s + %s" % (cipher, mac)
            for s in (wexa, peer):
                print("  %-34s %-8s negotiated: %s" % (label, s.name, negotiated(s, cipher, mac)))
            results = measure([wexa, peer], local, size, cipher, mac, args.runs)
            for what in ("get", "put"):
                ours, cpu, ours_runs, our_client = results["WexaFtp"][what]
                theirs, _, their_runs, their_client = results["OpenSSH"][what]
                print("  %-3s %-30s WexaFtp %7.1f MB/s (%.1f ns CPU/byte)  OpenSSH %7.1f MB/s  ratio %.2f"
                      % (what, label, ours, cpu or 0.0, theirs, ours / theirs))
                print("      each run: WexaFtp %s; OpenSSH %s" % (" ".join("%.0f" % v for v in ours_runs),
                                                                " ".join("%.0f" % v for v in their_runs)))
                print("      client ssh process busy, of the batch's time: WexaFtp %.0f%%; OpenSSH %.0f%%"
                      % (100 * our_client, 100 * their_client))
            sys.stdout.flush()
    finally:
        if wexa:
            wexa.stop()
        for peer in peers.values():
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()
    print("load average (1, 5, 15 min): %.1f %.1f %.1f before, %.1f %.1f %.1f after, on %d cores"
          % (load_before + load_after + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
