"""The cipher policy of every TLS server of an instance (HTTPS, explicit FTPS, administration from a
remote address), probed with openssl s_client."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items  # noqa: E402

# A peer at any 127/8 address other than 127.0.0.1 is remote to the administration server, which then
# speaks TLS; the client binds that address, and the traffic stays on the loopback interface.
REMOTE = "127.0.0.2"


class TlsPolicyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.https, cls.ftps, cls.admin = free_port(), free_port(), free_port()
        certs = os.path.join(inst.folder, "Certificates")
        os.makedirs(certs)
        key, cert = os.path.join(inst.root, "k.pem"), os.path.join(inst.root, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        with open(os.path.join(certs, "site.pem"), "w") as out:
            for name in (key, cert):
                with open(name) as part:
                    out.write(part.read())
        inst.add_users([("alice", "secret")])
        inst.write("AccessPoints.xml", items([
            {"Name": "HTTPS:%d" % cls.https, "Type": "HTTPS", "IpAddress": "127.0.0.1", "Port": cls.https,
             "CertificateFileName": "site.pem"},
            {"Name": "Explicit FTPS:%d" % cls.ftps, "Type": "Explicit FTPS", "IpAddress": "127.0.0.1",
             "Port": cls.ftps, "CertificateFileName": "site.pem"},
            {"Name": "Administrative:%d" % cls.admin, "Type": "Administrative", "IpAddress": REMOTE,
             "Port": cls.admin, "CertificateFileName": "site.pem"},
        ]))
        inst.hold_service_lock()
        inst.start()
        assert inst.wait_port(cls.https) and inst.wait_port(cls.ftps), inst.log()
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection((REMOTE, cls.admin), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def s_client(self, server, *options):
        """(handshake done, negotiated cipher) of one s_client run against a server."""
        host, port, extra = {"HTTPS": ("127.0.0.1", self.https, []),
                             "FTPS": ("127.0.0.1", self.ftps, ["-starttls", "ftp"]),
                             "administration": (REMOTE, self.admin, ["-bind", REMOTE + ":0"])}[server]
        proc = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (host, port), "-servername", "localhost"]
                              + extra + list(options), input=b"", capture_output=True, timeout=30)
        out = proc.stdout.decode(errors="replace")
        cipher = ""
        for line in out.splitlines():
            if "Cipher is " in line:
                cipher = line.split("Cipher is ", 1)[1].strip()
        return proc.returncode == 0 and cipher not in ("", "(NONE)"), cipher

    def test_only_forward_secret_aead_suites_in_the_servers_order(self):
        cases = [
            # (s_client options, handshake expected, cipher expected)
            (["-tls1_2", "-cipher", "AES128-SHA"], False, None),             # static RSA, CBC
            (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False, None),      # static RSA
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False, None),   # CBC (LUCKY13)
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"], False, None),
            (["-tls1_1"], False, None),
            # The client lists ChaCha20 first; the server's order picks AES-256-GCM.
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"], True,
             "ECDHE-RSA-AES256-GCM-SHA384"),
            (["-tls1_3"], True, None),
        ]
        for server in ("HTTPS", "FTPS", "administration"):
            for options, ok, cipher in cases:
                with self.subTest(server=server, options=" ".join(options)):
                    done, got = self.s_client(server, *options)
                    self.assertEqual(done, ok, got)
                    if cipher:
                        self.assertEqual(got, cipher)


if __name__ == "__main__":
    unittest.main()
