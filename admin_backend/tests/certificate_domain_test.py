"""Certificate files under "/certificates/" of a running instance."""
import os
import stat
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from user_domain_admin import ADMIN, ADMIN_PASSWORD, AdminInstanceTest, free_port, items, well_formed

CERTIFICATE = b"-----BEGIN CERTIFICATE-----\r\nMIIBcert\r\n-----END CERTIFICATE-----\r\n"
CHAIN = b"-----BEGIN CERTIFICATE-----\nMIIBchain\n-----END CERTIFICATE-----\n"
KEY = b"-----BEGIN PRIVATE KEY-----\nMIIEsecret\n-----END PRIVATE KEY-----\n"
RSA_KEY = b"-----BEGIN RSA PRIVATE KEY-----\r\nMIIEold\r\n-----END RSA PRIVATE KEY-----\r\n"
# The server's usual file: the certificate, its private key, the chain.
CONTENT = CERTIFICATE + KEY + b"\x00\x01\xfe\xff binary \n" + CHAIN


class CertificateDomainTest(AdminInstanceTest):
    def prepare(self):
        self.ftp_port = free_port()
        self.point = "Explicit FTPS:%d" % self.ftp_port
        text = self.inst.read("AccessPoints.xml").replace("</Items>", items([{
            "Name": self.point, "Type": "Explicit FTPS", "IpAddress": "127.0.0.1", "Port": self.ftp_port,
            "CertificateFileName": "Server.pem"}]).split("<Items>")[1])
        self.inst.write("AccessPoints.xml", text)
        self.folder = os.path.join(self.inst.folder, "Certificates")

    def names(self):
        body = self.check("GET", "/certificates/", "200 OK")
        self.assertTrue(well_formed(body), body)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "Response")
        return [r.findtext("FileName") for r in root.findall("Resource")]

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD)] + list(args),
                              capture_output=True, timeout=30)

    def test_put_then_get_returns_the_same_bytes(self):
        self.assertEqual(self.names(), [])
        with tempfile.NamedTemporaryFile(dir=self.inst.root, delete=False) as f:
            f.write(CONTENT)
        url = "http://127.0.0.1:%d/certificates/test.pem" % self.port
        put = self.curl("-X", "PUT", "--data-binary", "@" + f.name, "-o", "/dev/null", "-w", "%{http_code}", url)
        self.assertEqual(put.stdout, b"200")
        # A GET answers the certificates only: no key leaves the server.
        self.assertEqual(self.curl(url).stdout, CERTIFICATE + CHAIN)
        with open(os.path.join(self.folder, "test.pem"), "rb") as stored:
            self.assertEqual(stored.read(), CONTENT)
        self.assertEqual(self.names(), ["test.pem"])  # no temporary file is left behind
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, "test.pem")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        for stored, answered in [(RSA_KEY + CERTIFICATE, CERTIFICATE), (KEY, b""), (b"second", b""),
                                 (CHAIN + RSA_KEY, CHAIN)]:
            self.check("PUT", "/certificates/test.pem", "200 OK", stored)
            self.assertEqual(self.check("GET", "/certificates/test.pem", "200 OK"), answered)
        self.check("DELETE", "/certificates/test.pem", "200 OK", reply="")
        self.check("GET", "/certificates/test.pem", "404 Not found", reply="Certificate test.pem not found")
        line, _, reply = self.request("DELETE", "/certificates/test.pem")
        self.assertEqual(line, "HTTP/1.1 400 Bad request")
        self.assertTrue(reply.startswith(b"[2] "), reply)
        self.check("POST", "/certificates/x", "400 Bad request", reply="POST method is not supported for this resource")

    def test_names_that_are_not_plain_file_names(self):
        cases = [("", ""), (".", "."), ("..", ".."), ("a%2Fb", "a/b"), ("a%5Cb", "a\\b"), ("c:x", "c:x"),
                 ("..%2FUsers.xml", "../Users.xml")]
        self.names()
        before = self.inst.read("Users.xml")
        for raw, name in cases:
            for method in ("GET", "PUT", "DELETE"):
                if method == "GET" and not name:
                    continue  # the list
                with self.subTest(method=method, name=name):
                    self.check(method, "/certificates/" + raw, "400 Bad request",
                               b"data" if method == "PUT" else None, "Invalid certificate name " + name)
        self.assertEqual(self.inst.read("Users.xml"), before)
        self.assertEqual([n for n in os.listdir(self.folder) if n != "Temp"], [])

    def test_a_certificate_in_use_cannot_be_deleted(self):
        self.check("PUT", "/certificates/Server.pem", "200 OK", CONTENT)
        self.check("DELETE", "/certificates/server.PEM", "409 Resource conflict",
                   reply="At least the %s access point is still using this certificate, \r\nplease remove this "
                         "access point or set it to use another certificate." % self.point)
        self.assertEqual(self.check("GET", "/certificates/Server.pem", "200 OK"), CERTIFICATE + CHAIN)
        self.check("DELETE", "/accesspoints/" + self.point.replace(" ", "%20"), "200 OK")
        self.check("DELETE", "/certificates/server.PEM", "400 Bad request")  # names are case-sensitive on disk
        self.check("DELETE", "/certificates/Server.pem", "200 OK")
        self.assertEqual(self.names(), [])


if __name__ == "__main__":
    unittest.main()
