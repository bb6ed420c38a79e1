"""A real WexaFtpServer instance's "Secure FTP" access point against paramiko
and OpenSSH's sftp client (no algorithm options): attributes after upload,
large listings, the connection table after failed logons, and the memory a
flood of unread READ replies may take."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

import warnings  # noqa: E402

warnings.filterwarnings("ignore", module="paramiko")
USER, PASSWORD = "alice", "Wonder land 7"


class InstanceCase(unittest.TestCase):
    RESTRICTIONS = None

    @classmethod
    def setUpClass(cls):
        cls.inst = wexa_instance.Instance()
        cls.inst.add_users([(USER, PASSWORD)])
        cls.port = wexa_instance.free_port()
        record = {"Name": "Secure FTP:%d" % cls.port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
                  "Port": cls.port, "CertificateFileName": "host.key"}
        if cls.RESTRICTIONS:
            record["Restrictions"] = cls.RESTRICTIONS
        cls.inst.write("AccessPoints.xml", wexa_instance.items([record]))
        certificates = os.path.join(cls.inst.folder, "Certificates")
        os.makedirs(certificates, exist_ok=True)
        subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                       check=True, capture_output=True)
        cls.inst.hold_service_lock()
        cls.inst.start()
        if not cls.inst.wait_port(cls.port, 20):
            out = cls.inst.proc.stdout.read1(65536) if cls.inst.proc.poll() is not None else b""
            cls.inst.close()
            raise RuntimeError("instance did not listen: %r" % out)

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def connect(self, password=PASSWORD):
        t = paramiko.Transport(("127.0.0.1", self.port))
        t.banner_timeout = t.auth_timeout = 20
        try:
            t.connect(username=USER, password=password)
        except Exception:
            t.close()
            raise
        return t

    def sftp_client(self):
        t = self.connect()
        self.addCleanup(t.close)
        return paramiko.SFTPClient.from_transport(t)

    def openssh(self, commands, timeout=120):
        askpass = os.path.join(self.inst.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + PASSWORD + "'\n")
        os.chmod(askpass, 0o700)
        batch = os.path.join(self.inst.root, "batch-%d" % threading.get_ident())
        with open(batch, "w") as f:
            f.write("\n".join(commands) + "\n")
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
        env.pop("DISPLAY", None)
        cmd = ["sftp", "-oLogLevel=ERROR", "-oBatchMode=no", "-oNumberOfPasswordPrompts=1",
               "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-b", batch, "-P", str(self.port),
               USER + "@127.0.0.1"]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def rss(self):
        with open("/proc/%d/status" % self.inst.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0


class Attributes(InstanceCase):
    def test_putfo_checks_size_and_stat_sees_the_upload(self):
        sftp = self.sftp_client()
        data = os.urandom(5000)
        for name in ("put.bin", "/put-absolute.bin"):
            with self.subTest(path=name):
                import io
                attrs = sftp.putfo(io.BytesIO(data), name)  # compares the size itself
                self.assertEqual(attrs.st_size, 5000)
                self.assertEqual(sftp.stat(name).st_size, 5000)
                self.assertEqual(sftp.lstat(name).st_size, 5000)
                with sftp.open(name, "rb") as f:
                    self.assertEqual(f.stat().st_size, 5000)
                    self.assertEqual(f.read(), data)
        with sftp.open("grow.bin", "wb") as f:
            f.write(b"x" * 100)
            f.flush()
            self.assertEqual(f.stat().st_size, 100)  # FSTAT while still open
            f.write(b"y" * 50)
        self.assertEqual(sftp.stat("grow.bin").st_size, 150)

    def test_realpath_of_a_file_and_a_folder(self):
        sftp = self.sftp_client()
        os.makedirs(os.path.join(self.inst.files, "sub"), exist_ok=True)
        with open(os.path.join(self.inst.files, "sub", "f.txt"), "w") as f:
            f.write("hello")
        self.assertEqual(sftp.normalize("sub/./f.txt"), "/sub/f.txt")
        self.assertEqual(sftp.stat(sftp.normalize("sub/f.txt")).st_size, 5)
        self.assertIn(sftp.normalize("sub/../sub"), ("/sub", "/sub/"))
        self.assertEqual(sftp.normalize("."), "/")


    def test_paths_holding_nul_are_refused(self):
        sftp = self.sftp_client()
        with open(os.path.join(self.inst.files, "keep.txt"), "w") as f:
            f.write("hello")
        for call in (lambda: sftp.stat("keep.txt\x00../x"),
                     lambda: sftp.remove("keep.txt\x00x"),
                     lambda: sftp.rename("keep.txt\x00x", "moved.txt")):
            with self.subTest(call=call):
                with self.assertRaises(IOError):
                    call()
        self.assertTrue(os.path.exists(os.path.join(self.inst.files, "keep.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "moved.txt")))


class Listing(InstanceCase):
    COUNT = 10000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        big = os.path.join(cls.inst.files, "big")
        os.makedirs(big)
        for i in range(cls.COUNT):
            open(os.path.join(big, "entry-with-a-longish-name-%05d.txt" % i), "w").close()

    def test_paramiko_lists_every_entry(self):
        names = self.sftp_client().listdir("big")
        self.assertEqual(len(names), self.COUNT)
        self.assertEqual(len(set(names)), self.COUNT)

    def test_openssh_lists_every_entry(self):
        r = self.openssh(["ls -1 big"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([l for l in r.stdout.splitlines() if "entry-with" in l]), self.COUNT)


class OpenSshDefaults(InstanceCase):
    def test_get_put_rename_rm_mkdir_rmdir(self):
        src = os.path.join(self.inst.root, "local.bin")
        data = os.urandom(700 * 1024 + 1)
        with open(src, "wb") as f:
            f.write(data)
        back = os.path.join(self.inst.root, "back.bin")
        r = self.openssh(["mkdir d", "put %s d/a.bin" % src, "rename d/a.bin d/b.bin", "get d/b.bin %s" % back,
                          "rm d/b.bin", "rmdir d"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "d")))


class ConnectionTable(InstanceCase):
    RESTRICTIONS = {"MaxConnectionCount": 2}

    def test_failed_and_channel_less_clients_leave_no_trace(self):
        leavers = [
            lambda: self.assertRaises(paramiko.AuthenticationException, self.connect, "wrong"),
            lambda: self.connect().close(),  # logs on, opens no channel
            lambda: socket.create_connection(("127.0.0.1", self.port)).close(),  # a scanner
            lambda: self.assertRaises(paramiko.AuthenticationException, self.connect, "wrong again"),
        ]
        for leave in leavers:
            leave()
        time.sleep(0.5)  # the sessions end on their own threads
        clients = [self.sftp_client() for _ in range(2)]
        for c in clients:
            self.assertIsInstance(c.listdir("."), list)

    def test_failure_lists_only_password(self):
        t = paramiko.Transport(("127.0.0.1", self.port))
        self.addCleanup(t.close)
        t.start_client(timeout=20)
        try:
            t.auth_none(USER)
            self.fail("none accepted")
        except paramiko.BadAuthenticationType as e:
            self.assertEqual(e.allowed_types, ["password"])


class ReadFlood(InstanceCase):
    def test_unread_replies_keep_memory_flat(self):
        with open(os.path.join(self.inst.files, "quarter.bin"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        t = self.connect()
        self.addCleanup(t.close)
        chan = t.open_session()
        chan.invoke_subsystem("sftp")

        def packet(kind, body):
            return struct.pack(">IB", len(body) + 1, kind) + body

        def read_packet():
            head = b""
            while len(head) < 4:
                head += chan.recv(4 - len(head))
            (length,) = struct.unpack(">I", head)
            body = b""
            while len(body) < length:
                body += chan.recv(length - len(body))
            return body

        chan.sendall(packet(1, struct.pack(">I", 3)))
        self.assertEqual(read_packet()[0], 2)
        name = b"/quarter.bin"
        chan.sendall(packet(3, struct.pack(">II", 1, len(name)) + name + struct.pack(">II", 1, 0)))
        reply = read_packet()
        self.assertEqual(reply[0], 102)
        handle = reply[9:]
        before = self.rss()
        requests = b"".join(packet(5, struct.pack(">II", 2 + i, len(handle)) + handle + struct.pack(">QI", 0, 262144))
                            for i in range(600))
        sender = threading.Thread(target=lambda: chan.sendall(requests), daemon=True)
        sender.start()
        time.sleep(3)  # the replies nobody reads pile up, as far as they may
        growth = self.rss() - before
        self.assertLess(growth, 64 * 1024 * 1024, "grew by %d bytes" % growth)
        # The replies still come, in order, as the client reads.
        got = 0
        deadline = time.time() + 60
        while got < 600 and time.time() < deadline:
            reply = read_packet()
            self.assertEqual(reply[0], 103)
            self.assertEqual(struct.unpack(">I", reply[1:5])[0], 2 + got)
            got += 1
        self.assertEqual(got, 600)


class Audit(InstanceCase):
    # The safe forms, offered first; only their notes are held to "no fail".
    PREFERRED = {
        "kex": ["diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256"],
        "key": ["rsa-sha2-512", "rsa-sha2-256"],
        "enc": ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"],
        "mac": ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"],
    }

    def test_ssh_audit_finds_strict_kex_and_sound_first_choices(self):
        if not shutil.which("ssh-audit"):
            self.skipTest("ssh-audit not installed")
        out = subprocess.run(["ssh-audit", "-n", "-p", str(self.port), "127.0.0.1"], capture_output=True,
                             text=True, timeout=120).stdout
        found = {}  # family -> [(name, levels)] in the order offered
        current = None
        for line in out.splitlines():
            m = re.match(r"\((kex|key|enc|mac)\) (\S+)", line)
            if m:
                current = (m.group(2), set())
                found.setdefault(m.group(1), []).append(current)
            elif current and not line.strip().startswith("`-") and not line.startswith(" "):
                current = None
            if current:
                current[1].update(re.findall(r"\[(fail|warn|info)\]", line))
        self.assertIn("kex-strict-s-v00@openssh.com", [n for n, _ in found.get("kex", [])], out)
        for family, names in self.PREFERRED.items():
            offered = [n for n, _ in found.get(family, [])]
            self.assertEqual(offered[:len(names)], names, out)
            for name, levels in found[family][:len(names)]:
                self.assertNotIn("fail", levels, "%s %s\n%s" % (family, name, out))


if __name__ == "__main__":
    unittest.main()
