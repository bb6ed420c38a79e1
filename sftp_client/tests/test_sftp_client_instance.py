"""The SFTP client against a real WexaFtpServer instance's "Secure FTP" access point."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import wexa_instance  # noqa: E402

PROBE = os.path.join(wexa_instance.BIN_DIR, "SftpClientProbe")


class SecureFtpAccessPoint(unittest.TestCase):
    def setUp(self):
        self.instance = wexa_instance.Instance()
        self.addCleanup(self.instance.close)
        self.port = wexa_instance.free_port()
        certs = os.path.join(self.instance.folder, "Certificates")
        os.makedirs(certs)
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", os.path.join(certs, "host.pem"), "2048"],
                       check=True, capture_output=True)
        self.instance.write("AccessPoints.xml", wexa_instance.items([{
            "Name": "Secure FTP:%d" % self.port, "Type": "Secure FTP", "IpAddress": "127.0.0.1",
            "Port": self.port, "CertificateFileName": "host.pem"}]))
        self.instance.add_users([("alice", "Secret-9")])
        self.instance.hold_service_lock()
        self.addCleanup(self.instance.release_service_lock)
        self.instance.start()
        self.assertTrue(self.instance.wait_port(self.port, 20), self.instance.log())

    def probe(self, password="Secret-9"):
        keys = os.path.join(self.instance.root, "client-host-keys")
        out = subprocess.run([PROBE, "127.0.0.1", str(self.port), "alice", password, keys, "/"],
                             capture_output=True, timeout=120, env=self.instance.env)
        return out.stdout.decode("utf-8").splitlines()

    def test_version_4_utf8_names_and_zlib(self):
        lines = self.probe()
        self.assertIn("version 4", lines)
        self.assertIn("compression zlib zlib", lines)
        for step in ("mkdir 0", "open 0", "write 0", "close 0", "opendir 0", "rename 0"):
            self.assertIn(step, lines)
        self.assertIn("remove-missing 2", lines)
        folder = os.path.join(self.instance.files, "Grüße ✓")
        self.assertTrue(os.path.isdir(folder))
        with open(os.path.join(folder, "moved.bin"), "rb") as f:
            self.assertEqual(f.read(), b"z" * 30000)
        entries = [line for line in lines if line.startswith("entry Grüße ✓|")]
        self.assertEqual(len(entries), 1, lines)
        self.assertTrue(entries[0].split("|", 1)[1].startswith("d"), entries)

    def test_listing_tells_folders_from_files(self):
        os.makedirs(os.path.join(self.instance.files, "sub"))
        with open(os.path.join(self.instance.files, "plain.txt"), "w") as f:
            f.write("x")
        lines = self.probe()
        modes = dict(line[5:].split("|", 1) for line in lines if line.startswith("mode "))
        # Type 2 a folder, 1 a regular file; the mode carries the same.
        self.assertEqual(modes.get("sub"), "2|40755", lines)
        self.assertEqual(modes.get("plain.txt"), "1|100644", lines)

    def test_wrong_password(self):
        lines = self.probe("wrong")
        self.assertTrue(lines and lines[0].startswith("failed 3 Authentication failed"), lines)


if __name__ == "__main__":
    unittest.main()
