"""The administration server against hostile requests and its record domains against bad names, over
raw sockets and ftplib, on a real instance."""
import ftplib
import os
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

from user_domain_admin import ADMIN, AdminInstanceTest, free_port, items, password_digest, read_http_reply, well_formed
import base64

MIB = 1024 * 1024


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def user_body(name, password=None, **fields):
    parts = ["<Name>%s</Name>" % name]
    if password is not None:
        parts.append("<Password>%s</Password>" % password_digest(password))
    parts += ["<%s>%s</%s>" % (k, v, k) for k, v in fields.items()]
    return "<Resource>%s</Resource>" % "".join(parts)


class AdminRequestTest(AdminInstanceTest):
    def prepare(self):
        self.inst.env["WEXAFTP_HTTP_HEAD_TIMEOUT_MS"] = "1500"
        self.inst.env["WEXAFTP_HTTP_IDLE_TIMEOUT_MS"] = "1500"

    def head(self, method, path, length, credentials=None):
        text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
        if credentials:
            text += "Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode()
        return (text + "Content-Length: %d\r\n\r\n" % length).encode()

    def test_unauthenticated_body_is_never_buffered(self):
        pid = self.inst.proc.pid
        self.check("GET", "/users/", "200 OK")  # everything a request needs is loaded
        before = rss_bytes(pid)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(self.head("PUT", "/users/x", 2 * 1024 * MIB))
            s.settimeout(5)
            try:
                reply = s.recv(4096)
            except socket.timeout:
                reply = b""
            chunk, sent = b"\0" * MIB, 0
            try:
                while sent < 200 * MIB:
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
        time.sleep(0.5)
        grown = rss_bytes(pid) - before
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 UNAUTHORIZED\r\n"), reply[:100])
        self.assertLess(grown, 8 * MIB, "the instance grew by %d bytes" % grown)

    def test_refusals_on_the_head(self):
        good = "%s:%s" % (ADMIN, "b0ss-pw")
        cases = [
            # (head, status, connection closed after the reply)
            (self.head("PUT", "/users/x", 5000), "HTTP/1.1 401 UNAUTHORIZED", True),
            (self.head("PUT", "/users/x", 5000, "alice:alice-pw"), "HTTP/1.1 401 UNAUTHORIZED", True),
            (self.head("PUT", "/users/x", 100 * MIB, good), "HTTP/1.1 413 Payload Too Large", True),
            (self.head("GET", "/users/", 0), "HTTP/1.1 401 UNAUTHORIZED", False),
        ]
        for head, status, closes in cases:
            with self.subTest(head=head[:40], status=status):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(head)
                    line, _, _ = read_http_reply(s)
                    self.assertEqual(line, status)
                    s.settimeout(1)  # below the idle time
                    try:
                        rest = s.recv(100)
                    except socket.timeout:
                        rest = None
                    self.assertEqual(rest == b"", closes, rest)

    def test_slow_head_and_idle_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /users/ HTTP/1.1\r\n")
            started, reply = time.time(), b""
            s.settimeout(0.3)
            while time.time() - started < 8 and not reply:
                try:
                    s.sendall(b"X-Drip: 1\r\n")
                    reply = s.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
            self.assertTrue(reply.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), reply)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(self.head("GET", "/users/", 0, "%s:%s" % (ADMIN, "b0ss-pw")))
            self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 200 OK")
            started = time.time()
            self.assertEqual(s.recv(100), b"")
            self.assertLess(time.time() - started, 5)

    def test_a_client_that_expects_it_is_asked_for_its_body(self):
        body = b"<Settings/>"
        head = self.head("PUT", "/settings", len(body), "%s:%s" % (ADMIN, "b0ss-pw"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(head[:-2] + b"Expect: 100-continue\r\n\r\n")
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                self.assertTrue(chunk, interim)
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 200 OK")

    def test_credential_without_colon_is_not_logged(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(self.head("GET", "/users/", 0, "bossb0ss-pw"))
            self.assertEqual(read_http_reply(s)[0], "HTTP/1.1 401 UNAUTHORIZED")
        time.sleep(0.3)
        self.assertNotIn("bossb0ss-pw", self.inst.log())


def laughs(levels=7):
    """A DOCTYPE whose entity, expanded, is 10 ** levels characters."""
    decls = '<!ENTITY e0 "xxxxxxxxxx">'
    for i in range(1, levels):
        decls += '<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10)
    return '<?xml version="1.0"?><!DOCTYPE Resource [%s]><Resource><Name>x</Name><Description>&e%d;</Description>' \
           "</Resource>" % (decls, levels - 1)


class HostileXmlTest(AdminInstanceTest):
    """Bodies that would make the parser expand, compare or nest without end, sent with curl."""

    def put(self, path, body):
        """curl -T with its defaults: (exit code, status, reply body, seconds)."""
        name = os.path.join(self.inst.root, "body.xml")
        with open(name, "w") as f:
            f.write(body)
        started = time.time()
        r = subprocess.run(["curl", "-sS", "-u", "%s:%s" % (ADMIN, "b0ss-pw"), "-T", name, "-w", "\n%{http_code}",
                            "http://127.0.0.1:%d%s" % (self.port, path)], capture_output=True, timeout=120)
        elapsed = time.time() - started
        reply, _, code = r.stdout.decode(errors="replace").rpartition("\n")
        return r.returncode, code, reply, elapsed

    def test_hostile_bodies_are_refused_and_nothing_is_stored(self):
        many = "<Resource %s><Name>x</Name></Resource>" % " ".join('a%d=""' % i for i in range(200000))
        deep = "<Resource><Name>x</Name>" + "<a>" * 100000 + "</a>" * 100000 + "</Resource>"
        wide = "<Root>%s</Root>" % ("<Resource/>" * 600000)
        cases = [
            ("/users/x", laughs(), "DOCTYPE"),
            ("/users/", laughs().replace("<Resource>", "<Root><Resource>") + "</Root>", "DOCTYPE"),
            ("/usergroups/x", laughs(), "DOCTYPE"),
            ("/settings", laughs().replace("Resource", "Settings"), "DOCTYPE"),
            ("/accesspoints/x", laughs(), "DOCTYPE"),
            ("/users/x", many, "attributes"),
            ("/users/x", deep, "nested deeper"),
            ("/users/", wide, "elements"),
        ]
        before = len(self.resources("/users/"))
        for path, body, reason in cases:
            with self.subTest(path=path, reason=reason):
                code, status, reply, elapsed = self.put(path, body)
                self.assertEqual(code, 0, reply)
                self.assertEqual(status, "400", reply)
                self.assertIn("The request body is refused", reply)
                self.assertIn(reason, reply)
                # A refusal of the bytes, not the end of a long parse (20 minutes for the attributes).
                self.assertLess(elapsed, 30)
                if os.environ.get("WEXA_SHOW_TIMES"):
                    print("%s %s: %.3f s" % (path, reason, elapsed))
        self.check("GET", "/users/x", "404 Not found")
        for name in os.listdir(self.inst.folder):
            if name.endswith(".xml"):
                self.assertNotIn("<Name>x</Name>", self.inst.read(name), name)
                self.assertNotIn("xxxxxxxxxx", self.inst.read(name), name)
        self.assertNotIn("xxxxxxxxxx", self.check("GET", "/settings", "200 OK").decode())
        self.assertEqual(len(self.resources("/users/")), before)

    def test_stored_file_with_a_doctype_is_kept_and_not_expanded(self):
        self.inst.stop()
        self.inst.write("Acls.xml", laughs().replace("Resource", "Items"))
        self.inst.start()
        self.assertTrue(self.inst.wait_port(self.port), self.inst.log())
        self.assertEqual([], self.resources("/security/acl/"))
        self.assertIn("DOCTYPE", self.inst.log())
        self.assertIn("<!DOCTYPE", self.inst.read("Acls.xml"))


class NamesAndCascadeTest(AdminInstanceTest):
    def prepare(self):
        self.root = os.path.realpath(self.inst.files) + "/"
        self.inst.write("Acls.xml", items([
            {"Name": self.root, "InheritParent": 1, "Owner": {"IsGroup": 0, "Name": "Bob"},
             "Entries": [{"Name": "BOB", "Access": 3}, {"Name": ADMIN, "Access": 3}]},
        ]))
        self.inst.write("UserGroups.xml", items([
            {"Name": "Everyone"}, {"Name": "Administrators", "UserNames": [ADMIN]},
            {"Name": "staff", "UserNames": ["Bob"]},
        ]))

    def test_bad_user_and_group_names_are_refused(self):
        names = ["evil%0D%0AX:%20y", "..%2F..%2Fetc%2Fevil", "a%5Cb", "%20%20%20", "tab%09name", "bell%07"]
        self.check("GET", "/users/", "200 OK")  # the first logon settles the stored password
        before = {n: self.inst.read(n) for n in ("Users.xml", "UserGroups.xml")}
        for name in names:
            with self.subTest(name=name):
                self.check("PUT", "/users/" + name, "400 Bad request", user_body("", "pw", HomeDirectory=self.inst.files),
                           "Invalid user name")
                self.check("PUT", "/usergroups/" + name, "400 Bad request", "<Resource></Resource>",
                           "Invalid group name")
        # A bad name inside a body, and inside a whole list, is refused as well.
        self.check("PUT", "/users/alice", "400 Bad request", user_body("../alice", HomeDirectory=self.inst.files),
                   "Invalid user name")
        self.check("PUT", "/usergroups/", "400 Bad request",
                   "<Root><Resource><Name>staff</Name></Resource><Resource><Name>a/b</Name></Resource></Root>",
                   "Invalid group name")
        self.assertEqual({n: self.inst.read(n) for n in before}, before)
        self.check("PUT", "/users/carol", "200 OK", user_body("carol", "pw", HomeDirectory=self.inst.files))

    def test_created_record_file_is_a_valid_document(self):
        self.check("GET", "/virtualdirectories/", "200 OK")
        with open(os.path.join(self.inst.folder, "VirtualDirectories.xml"), "rb") as f:
            self.assertTrue(well_formed(f.read()))

    def test_rename_follows_every_spelling(self):
        self.check("PUT", "/users/bob", "200 OK", user_body("bob", "pw", HomeDirectory=self.inst.files))
        self.check("PUT", "/users/bob", "200 OK", user_body("robert", HomeDirectory=self.inst.files))
        acls, groups = self.inst.read("Acls.xml"), self.inst.read("UserGroups.xml")
        for old in (">Bob<", ">BOB<", ">bob<"):
            self.assertNotIn(old, acls + groups)
        self.assertEqual(acls.count(">robert<"), 2, acls)  # the entry and the owner
        self.assertIn(">robert<", groups)
        # A new "bob" inherits nothing of the renamed account.
        self.check("PUT", "/users/bob", "200 OK", user_body("bob", "pw2", HomeDirectory=self.inst.files))
        self.assertNotIn(">bob<", self.inst.read("Acls.xml") + self.inst.read("UserGroups.xml"))


class AccessPointListTest(AdminInstanceTest):
    def prepare(self):
        self.ftp_port = free_port()
        self.points = [{"Name": "Administrative:%d" % self.port, "Type": "Administrative",
                        "IpAddress": "127.0.0.1", "Port": self.port},
                       {"Name": "Plain FTP:%d" % self.ftp_port, "Type": "Plain FTP",
                        "IpAddress": "127.0.0.1", "Port": self.ftp_port}]
        self.inst.write("AccessPoints.xml", items(self.points))

    def body(self, records):
        out = []
        for r in records:
            out.append("<Resource>%s</Resource>" % "".join("<%s>%s</%s>" % (k, v, k) for k, v in r.items()))
        return "<Root>%s</Root>" % "".join(out)

    def greets(self, port):
        ftp = ftplib.FTP()
        try:
            ftp.connect("127.0.0.1", port, timeout=5)
            return ftp.getwelcome().startswith("220")
        except OSError:
            return False
        finally:
            ftp.close()

    def statuses(self):
        body = self.check("GET", "/accesspoints/", "200 OK")
        return {r.findtext("Name"): r.findtext("Status") for r in ET.fromstring(body).findall("Resource")}

    def test_refused_list_leaves_servers_running(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        stored = self.inst.read("AccessPoints.xml")
        running = self.statuses()
        cases = [
            ({"Name": "x", "Type": "Bogus", "IpAddress": "127.0.0.1", "Port": free_port()}, "Unknown server type Bogus"),
            ({"Name": "Plain FTP:%d" % taken, "Type": "Plain FTP", "IpAddress": "127.0.0.1", "Port": taken},
             "Could not listen on port %d" % taken),
            ({"Name": "Explicit FTPS:1", "Type": "Explicit FTPS", "IpAddress": "127.0.0.1", "Port": free_port(),
              "CertificateFileName": "missing.pem"}, "Could not load certificate file"),
        ]
        try:
            for extra, reply in cases:
                with self.subTest(reply=reply):
                    line, _, got = self.request("PUT", "/accesspoints/", self.body(self.points + [extra]))
                    self.assertRegex(line, "^HTTP/1.1 (400|409|500) ")
                    self.assertIn(reply, got.decode())
                    self.assertTrue(self.greets(self.ftp_port))
                    self.assertEqual(self.inst.read("AccessPoints.xml"), stored)
                    self.assertEqual(self.statuses(), running)
            # A list without an administrative access point would lock the administrator out.
            self.check("PUT", "/accesspoints/", "400 Bad request", self.body(self.points[1:]),
                       "Can't remove the last administrative access point")
            self.assertTrue(self.greets(self.ftp_port))
        finally:
            busy.close()

    def test_whole_list_that_keeps_the_servers(self):
        new_port = free_port()
        points = self.points + [{"Name": "Plain FTP:%d" % new_port, "Type": "Plain FTP",
                                 "IpAddress": "127.0.0.1", "Port": new_port}]
        self.check("PUT", "/accesspoints/", "200 OK", self.body(points))
        self.assertTrue(self.greets(self.ftp_port))
        self.assertTrue(self.greets(new_port))
        self.assertEqual(set(self.statuses().values()), {"Running"})
        self.check("GET", "/users/", "200 OK")  # the administrative server still answers


if __name__ == "__main__":
    import unittest
    unittest.main()
