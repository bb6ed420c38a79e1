#!/usr/bin/env python3
"""SFTP client benchmark: a 1 GiB download from OpenSSH's sshd and a 1 GiB
upload to it, with the client library's transfer engine (SftpClientBench)
beside OpenSSH's own sftp client, same server, same cipher and MAC forced on
both, no compression.

  median of --runs; connection set-up is excluded (our figure is timed from
  the first request; sftp's has its median set-up time subtracted); both
  write into the same folder (/dev/shm when there is one).

Usage: sftp_client_vs_openssh.py [--bin BUILD/bin] [--runs 3] [--size-mib 1024]
         [--cipher aes128-ctr] [--mac hmac-sha2-256]
Runs sshd with its own config and host keys on a loopback port, never the
system's, and a temporary account for the password logon. Needs root. Not
run by ctest.
"""
import argparse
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
from pinning import CLIENT_CPUS, SERVER_CPUS  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("WEXA_BIN_DIR", os.path.join(HERE, "../../build/bin")))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--cipher", default="aes128-ctr")
    ap.add_argument("--mac", default="hmac-sha2-256")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (sshd and the temporary account need it)")
    size = args.size_mib * 1024 * 1024
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="sftpclientbench-", dir=base)
    os.chmod(work, 0o755)
    user = "wxbench%d" % (os.getpid() % 100000)
    password = "Bench-%d-pw" % os.getpid()
    proc = None
    try:
        subprocess.run(["useradd", "-M", "-N", "-s", "/bin/sh", "-d", work, user], check=True)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (user, password), text=True, check=True)
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1024 * 1024))
        os.chmod(big, 0o644)
        # Uploads land in a folder the account owns.
        updir = os.path.join(work, "up")
        os.mkdir(updir)
        shutil.chown(updir, user)
        key = os.path.join(work, "host_rsa")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", key], check=True)
        client_key = os.path.join(work, "client_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key], check=True)
        authorized = os.path.join(work, "authorized_keys")
        shutil.copy(client_key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        port = free_port()
        conf = os.path.join(work, "sshd_config")
        with open(conf, "w") as f:
            f.write("\n".join([
                "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey %s" % key,
                "PidFile %s" % os.path.join(work, "sshd.pid"), "AuthorizedKeysFile %s" % authorized,
                "PermitRootLogin prohibit-password", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                "UsePAM no", "StrictModes no", "Subsystem sftp /usr/lib/openssh/sftp-server",
                "Compression no", "UseDNS no", ""]))
        os.makedirs("/run/sshd", exist_ok=True)
        proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "/usr/sbin/sshd", "-D", "-e", "-f", conf],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

        def openssh(commands):
            batch = os.path.join(work, "batch")
            with open(batch, "w") as f:
                f.write("\n".join(commands) + "\n")
            cmd = ["taskset", "-c", CLIENT_CPUS, "sftp", "-q", "-oStrictHostKeyChecking=no",
                   "-oUserKnownHostsFile=/dev/null", "-oLogLevel=ERROR", "-oCiphers=" + args.cipher,
                   "-oMACs=" + args.mac, "-oCompression=no", "-oBatchMode=yes", "-i", client_key, "-b", batch,
                   "-P", str(port), "root@127.0.0.1"]
            start = time.perf_counter()
            r = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=900)
            if r.returncode != 0:
                raise RuntimeError("sftp failed: " + r.stderr)
            return time.perf_counter() - start

        def ours(remote, local, upload=False):
            cmd = ["taskset", "-c", CLIENT_CPUS, os.path.join(args.bin, "SftpClientBench"), "127.0.0.1", str(port),
                   user, password, os.path.join(work, "known_hosts.xml"), remote, local, args.cipher, args.mac]
            if upload:
                cmd.append("upload")
            r = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=900,
                               env=dict(os.environ, WEXAFTP_USER_APPDATA=work, WEXAFTP_CONFIG_DIR=work))
            if r.returncode != 0:
                raise RuntimeError("SftpClientBench failed: " + r.stderr)
            words = r.stdout.split()
            if int(words[1]) != size:
                raise RuntimeError("SftpClientBench moved %s bytes" % words[1])
            return float(words[3])

        setup = statistics.median(openssh(["pwd"]) for _ in range(3))
        peer, mine, peer_up, mine_up = [], [], [], []
        for i in range(args.runs):
            target = os.path.join(work, "ours-%d.bin" % i)
            mine.append(size / max(ours(big, target), 1e-3) / 1e6)
            os.unlink(target)
            target = os.path.join(work, "openssh-%d.bin" % i)
            peer.append(size / max(openssh(["get %s %s" % (big, target)]) - setup, 1e-3) / 1e6)
            os.unlink(target)
            target = os.path.join(updir, "ours-%d.bin" % i)
            mine_up.append(size / max(ours(target, big, upload=True), 1e-3) / 1e6)
            if os.path.getsize(target) != size:
                raise RuntimeError("SftpClientBench uploaded %d bytes" % os.path.getsize(target))
            os.unlink(target)
            target = os.path.join(updir, "openssh-%d.bin" % i)
            peer_up.append(size / max(openssh(["put %s %s" % (big, target)]) - setup, 1e-3) / 1e6)
            os.unlink(target)
        print("SFTP %d MiB with sshd over loopback, %s + %s, server on cores %s, clients on %s, median of %d"
              % (args.size_mib, args.cipher, args.mac, SERVER_CPUS, CLIENT_CPUS, args.runs))
        for name, a, b in (("download", mine, peer), ("upload", mine_up, peer_up)):
            a, b = statistics.median(a), statistics.median(b)
            print("  %-8s WexaFtp client %7.1f MB/s   OpenSSH sftp %7.1f MB/s   ratio %.2fx" % (name, a, b, a / b))
    finally:
        if proc:
            proc.terminate()
            proc.wait(timeout=30)
        subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
