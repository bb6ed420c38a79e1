"""HTTP and HTTPS file access of a real instance, driven by curl, wget and http.client."""
import base64
import email.utils
import hashlib
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest  # noqa: E402

# "/" cannot be part of a POSIX file name: the path <script>alert(1)</script>.txt
# is a folder "<script>alert(1)<" holding "script>.txt"; a second name carries
# markup of its own.
SCRIPT_PATH = "<script>alert(1)</script>.txt"
IMG_NAME = "<img src=x onerror=alert(1)>.txt"
AUTH = "Basic " + base64.b64encode(b"alice:secret").decode()


def http_settings(listing=1, icons=3, uploads=1, compression=1):
    return {"AllowDirectoryListing": listing, "Icons": icons, "AllowFileUploads": uploads,
            "AllowCompression": compression}


class Server:
    """One instance with three access points and a prepared folder tree."""

    def __init__(self):
        self.inst = Instance()
        self.port, self.bare_port, self.tls_port = free_port(), free_port(), free_port()
        inst = self.inst
        users = []
        for name, password, extra in (("alice", "secret", {}), ("bob", "pw", {"Restriction": {"MaxDownloadCount": 1}})):
            record = {"Name": name, "Password": password_digest(password), "HomeDirectory": inst.files,
                      "AccountType": "Built-in", "IsEnabled": 1}
            record.update(extra)
            users.append(record)
        inst.write("Users.xml", items(users))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": ["alice", "bob"]},
                                            {"Name": "Administrators", "UserNames": []}]))
        inst.write("Acls.xml", items([
            {"Name": inst.files + "/", "InheritParent": 0, "GroupEntries": {"Name": "Everyone", "Access": 3}},
            {"Name": os.path.join(inst.files, "ro") + "/", "InheritParent": 0,
             "GroupEntries": {"Name": "Everyone", "Access": 1}},
        ]))
        certs = os.path.join(inst.folder, "Certificates")
        os.makedirs(certs)
        key, cert = os.path.join(inst.root, "k.pem"), os.path.join(inst.root, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        with open(os.path.join(certs, "site.pem"), "w") as out:
            for name in (key, cert):
                with open(name) as part:
                    out.write(part.read())
        inst.write("AccessPoints.xml", items([
            {"Name": "HTTP:%d" % self.port, "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": self.port,
             "HttpSettings": http_settings()},
            {"Name": "HTTP:%d" % self.bare_port, "Type": "HTTP", "IpAddress": "127.0.0.1", "Port": self.bare_port,
             "HttpSettings": http_settings(listing=0, icons=0, uploads=0, compression=0)},
            {"Name": "HTTPS:%d" % self.tls_port, "Type": "HTTPS", "IpAddress": "127.0.0.1", "Port": self.tls_port,
             "CertificateFileName": "site.pem", "HttpSettings": http_settings(icons=2)},
        ]))
        self.make_tree()
        inst.hold_service_lock()
        inst.start()
        for port in (self.port, self.bare_port, self.tls_port):
            if not inst.wait_port(port):
                raise RuntimeError("server did not listen:\n" + inst.log())

    def make_tree(self):
        f = self.inst.files
        for d in ("pub", "pub/Sub A", "pub/sub b", "ro", "up", "empty"):
            os.makedirs(os.path.join(f, d))
        self.small = bytes(range(256)) * 4  # 1000 bytes would do; 1024 keeps arithmetic plain
        self.small = self.small[:1000]
        self.write("pub/small.bin", self.small)
        self.write("pub/a#b.txt", b"hash name")
        os.makedirs(os.path.join(f, "pub", "<script>alert(1)<"))
        self.write("pub/" + SCRIPT_PATH, b"x")
        self.write("pub/" + IMG_NAME, b"img")
        self.write("pub/empty.dat", b"")
        self.write("pub/run.sh", b"#!/bin/sh\n")
        os.chmod(os.path.join(f, "pub/run.sh"), 0o755)
        self.big = os.urandom(20 * 1024 * 1024)
        self.write("pub/big.bin", self.big)
        self.write("ro/readme.txt", b"read only")

    def write(self, rel, data):
        with open(os.path.join(self.inst.files, rel), "wb") as out:
            out.write(data)

    def path(self, rel):
        return os.path.join(self.inst.files, rel)

    def close(self):
        self.inst.close()


SERVER = None


def setUpModule():
    global SERVER
    SERVER = Server()


def tearDownModule():
    SERVER.close()


def connect(port=None):
    return http.client.HTTPConnection("127.0.0.1", port or SERVER.port, timeout=30)


def request(path, headers=None, method="GET", port=None, auth=True, body=None):
    """One request on a fresh connection: (response, body)."""
    conn = connect(port)
    h = {"Authorization": AUTH} if auth else {}
    h.update(headers or {})
    conn.putrequest(method, path, skip_accept_encoding=True)
    for k, v in h.items():
        conn.putheader(k, v)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def raw_exchange(data, port=None, limit=1 << 20):
    """Sends raw bytes and reads until the server closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", port or SERVER.port), timeout=5) as s:
        s.sendall(data)
        out = b""
        try:
            while len(out) < limit:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


def curl(*args, check=True):
    proc = subprocess.run(["curl", "-s", "-S", "--max-time", "60"] + list(args), capture_output=True, timeout=90)
    if check and proc.returncode != 0:
        raise AssertionError("curl failed: %s" % proc.stderr.decode())
    return proc


class AuthenticationTest(unittest.TestCase):
    def test_missing_and_wrong_credentials(self):
        for auth, text in ((None, "Access denied"), ("Basic " + base64.b64encode(b"alice:nope").decode(), "Unknown user name or bad password."),
                           ("Basic " + base64.b64encode(b"nobody:x").decode(), "Unknown user name or bad password.")):
            resp, body = request("/pub/", headers={"Authorization": auth} if auth else {}, auth=False)
            self.assertEqual(resp.status, 401, auth)
            self.assertRegex(resp.getheader("WWW-Authenticate"), r'^Basic realm="[^"]*"$')
            self.assertIn(text, body.decode())

    def test_every_request_needs_credentials(self):
        conn = connect()
        conn.request("GET", "/pub/small.bin", headers={"Authorization": AUTH})
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, SERVER.small))
        conn.request("GET", "/pub/small.bin")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 401)
        resp.read()
        # The connection stays usable after a 401.
        conn.request("GET", "/pub/small.bin", headers={"Authorization": AUTH})
        self.assertEqual(conn.getresponse().read(), SERVER.small)
        conn.close()

    def test_changed_credentials_on_one_connection(self):
        # Each request's credentials are its own, even when the one before
        # sent others of the same length or the same ones.
        def basic(text):
            return "Basic " + base64.b64encode(text).decode()
        cases = [
            (AUTH, 200), (basic(b"alice:secreu"), 401), (AUTH, 200), (AUTH, 200),
            (basic(b"bob:pw"), 200), (basic(b"bob:pv"), 401), (basic(b"bob:pv"), 401), (basic(b"bob:pw"), 200),
            (None, 401), (AUTH, 200), (basic(b"alicesecret"), 401), (AUTH, 200),
            (basic(b"alice:secret:"), 401), ("basic " + AUTH[6:], 401), (AUTH + " ", 200),
        ]
        conn = connect()
        for i, (auth, status) in enumerate(cases):
            conn.request("GET", "/pub/small.bin", headers={"Authorization": auth} if auth else {})
            resp = conn.getresponse()
            body = resp.read()
            self.assertEqual(resp.status, status, (i, auth))
            if status == 200:
                self.assertEqual(body, SERVER.small)
        conn.close()

    def test_curl_and_wget_with_credentials(self):
        self.assertEqual(curl("-u", "alice:secret", "http://127.0.0.1:%d/pub/small.bin" % SERVER.port).stdout,
                         SERVER.small)
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "s")
            subprocess.run(["wget", "-q", "--user=alice", "--password=secret", "-O", target,
                            "http://127.0.0.1:%d/pub/small.bin" % SERVER.port], check=True, timeout=60)
            self.assertEqual(open(target, "rb").read(), SERVER.small)


class ListingTest(unittest.TestCase):
    def listing(self, path="/pub/", port=None):
        resp, body = request(path, port=port)
        self.assertEqual(resp.status, 200, body[:300])
        self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=UTF-8")
        return body.decode()

    def test_entries_links_and_order(self):
        page = self.listing("/pub")  # without the final slash
        self.assertIn('<base href="/pub/">', page)
        names = re.findall(r'<a href="([^"]*)">([^<]*)</a>', page)
        self.assertEqual(names[0], ("/pub/../", ".."))
        self.assertEqual([n for _, n in names[1:4]], ["&lt;script&gt;alert(1)&lt;", "Sub A", "sub b"])
        self.assertIn(("/pub/Sub%20A/", "Sub A"), names)
        self.assertIn(("/pub/a%23b.txt", "a#b.txt"), names)
        self.assertEqual(sorted(n for _, n in names[4:]),
                         sorted(["a#b.txt", "big.bin", "empty.dat", "run.sh", "small.bin",
                                 "&lt;img src=x onerror=alert(1)&gt;.txt"]))
        self.assertRegex(page, r'data-size="1000">.*small\.bin</a></td><td class="size">1000 bytes</td>')
        self.assertIn("&lt;DIR&gt;", page)
        self.assertIn('action="UploadFile"', page)

    def test_script_names_are_escaped(self):
        page = self.listing()
        self.assertNotIn("<script>alert", page)
        self.assertNotIn("<img src=x", page)
        self.assertIn('href="/pub/%3Cscript%3Ealert%281%29%3C/">&lt;script&gt;alert(1)&lt;</a>', page)
        self.assertIn('href="/pub/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt"', page)
        inner = self.listing("/pub/%3Cscript%3Ealert%281%29%3C/")
        self.assertNotIn("<script>", inner.split("<script>\n(function")[0])
        self.assertIn("&lt;script&gt;alert(1)&lt;/", inner)
        self.assertIn('href="/pub/%3Cscript%3Ealert%281%29%3C/script%3E.txt">script&gt;.txt</a>', inner)
        resp, body = request("/pub/%3Cscript%3Ealert%281%29%3C/script%3E.txt")
        self.assertEqual((resp.status, body), (200, b"x"))

    def test_icons(self):
        page = self.listing()
        links = dict((name, icon) for icon, name in
                     re.findall(r'<img src="([^"]*)" width="32" height="32" alt=""></td><td><a href="[^"]*">([^<]*)<', page))
        self.assertEqual(links["small.bin"], "/defaultIcon?bin")
        self.assertEqual(links["Sub A"], "/defaultIcon?/")
        self.assertEqual(links["run.sh"], "icon?run.sh")  # executable: its own icon
        for url in ("/defaultIcon?bin", "/defaultIcon?/", "/pub/icon?run.sh"):
            resp, body = request(url)
            self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "image/png"), url)
            self.assertTrue(body.startswith(b"\x89PNG\r\n\x1a\n"), url)
        self.assertNotEqual(request("/pub/icon?run.sh")[1], request("/defaultIcon?sh")[1])
        # Icons switched off: no links, icon requests are not found.
        resp, _ = request("/defaultIcon?bin", port=SERVER.bare_port)
        self.assertEqual(resp.status, 404)

    def test_deflate(self):
        plain = self.listing()
        for accept, compressed in (("gzip, deflate", True), ("Deflate", False), ("gzip", False)):
            resp, body = request("/pub/", headers={"Accept-Encoding": accept})
            self.assertEqual(resp.getheader("Content-Encoding") == "deflate", compressed, accept)
            self.assertEqual(zlib.decompress(body) if compressed else body, plain.encode())
        self.assertEqual(curl("--compressed", "-u", "alice:secret",
                              "http://127.0.0.1:%d/pub/" % SERVER.port).stdout.decode(), plain)

    def test_listing_disabled_and_upload_form_hidden(self):
        resp, body = request("/pub/", port=SERVER.bare_port)
        self.assertEqual(resp.status, 403)
        self.assertIn(b"Listing of this directory is disabled by server administrator", body)
        self.assertNotIn("UploadFile", self.listing("/ro/"))
        self.assertIn("UploadFile", self.listing("/empty/"))

    def test_https(self):
        page = curl("-k", "-u", "alice:secret", "https://127.0.0.1:%d/pub/" % SERVER.tls_port).stdout.decode()
        self.assertIn("small.bin", page)
        self.assertIn('src="/defaultIcon?', page)
        data = curl("-k", "-u", "alice:secret", "https://127.0.0.1:%d/pub/big.bin" % SERVER.tls_port).stdout
        self.assertEqual(hashlib.sha256(data).digest(), hashlib.sha256(SERVER.big).digest())


class DownloadTest(unittest.TestCase):
    def test_big_file_by_hash(self):
        want = hashlib.sha256(SERVER.big).hexdigest()
        data = curl("-u", "alice:secret", "http://127.0.0.1:%d/pub/big.bin" % SERVER.port).stdout
        self.assertEqual(hashlib.sha256(data).hexdigest(), want)
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "big")
            subprocess.run(["wget", "-q", "--user=alice", "--password=secret", "-O", target,
                            "http://127.0.0.1:%d/pub/big.bin" % SERVER.port], check=True, timeout=60)
            with open(target, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want)

    def test_large_replies_in_turn_and_their_first_segment(self):
        # Replies whose file goes out with sendfile: the head leaves with the
        # file's first bytes, and each reply on a kept connection is whole.
        big = SERVER.big
        head = ("GET /pub/big.bin HTTP/1.1\r\nAuthorization: %s\r\nRange: bytes=0-1048575\r\n\r\n" % AUTH).encode()
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", SERVER.port), timeout=30) as s:
                s.sendall(head)
                first = s.recv(1 << 20)
                end = first.find(b"\r\n\r\n")
                self.assertTrue(first.startswith(b"HTTP/1.1 206 Partial Content"), first[:60])
                self.assertGreater(len(first), end + 4, "the head came without the file's first bytes")
                self.assertEqual(first[end + 4:], big[:len(first) - end - 4])
        cases = [
            ("GET", "bytes=0-1048575", 206, big[:1048576]),
            ("HEAD", None, 200, b""),
            ("GET", None, 200, big),
            ("GET", "bytes=-100000", 206, big[-100000:]),
            ("GET", "bytes=65536-", 206, big[65536:]),
        ]
        conn = connect()
        for method, rng, status, body in cases:
            headers = {"Authorization": AUTH}
            if rng:
                headers["Range"] = rng
            conn.request(method, "/pub/big.bin", headers=headers)
            resp = conn.getresponse()
            got = resp.read()
            self.assertEqual(resp.status, status, (method, rng))
            self.assertEqual(int(resp.getheader("Content-Length")), len(body) if method == "GET" else len(big))
            self.assertTrue(got == body, (method, rng, len(got)))
        conn.close()
        # curl with two downloads on one connection, and over HTTP/1.0, where
        # the connection closes after the reply.
        want = hashlib.sha256(big).hexdigest()
        url = "http://127.0.0.1:%d/pub/big.bin" % SERVER.port
        with tempfile.TemporaryDirectory() as d:
            one, two, old = (os.path.join(d, n) for n in ("one", "two", "old"))
            proc = curl("-u", "alice:secret", "-w", "%{num_connects}\n", url, "-o", one, url, "-o", two)
            self.assertEqual(proc.stdout.split(), [b"1", b"0"])  # the second reused the connection
            curl("-u", "alice:secret", "--http1.0", url, "-o", old)
            for name in (one, two, old):
                with open(name, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want, name)

    def test_headers_of_a_whole_file(self):
        resp, body = request("/pub/small.bin")
        self.assertEqual((resp.status, body), (200, SERVER.small))
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        self.assertIsNone(resp.getheader("Accept-Ranges"))
        for name in ("Date", "Last-Modified"):
            self.assertRegex(resp.getheader(name), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        st = os.stat(SERVER.path("pub/small.bin"))
        self.assertRegex(resp.getheader("ETag"), r'^"\d+:\d+:1000"$')
        resp, body = request("/pub/empty.dat")
        self.assertEqual((resp.status, resp.getheader("Content-Length"), body), (200, "0", b""))
        self.assertTrue(st)

    def test_file_headers_of_requests_in_turn(self):
        # One connection, files and ranges in turn: each reply's head is its own.
        def etag(rel):
            st = os.stat(SERVER.path(rel))
            ft = st.st_mtime_ns // 100 + 116444736000000000
            return '"%d:%d:%d"' % (ft >> 32, ft & 0xFFFFFFFF, st.st_size)

        def modified(rel):
            return email.utils.formatdate(int(os.stat(SERVER.path(rel)).st_mtime), usegmt=True)
        cases = [
            ("GET", "pub/small.bin", None, 200, "1000", None),
            ("GET", "pub/a%23b.txt", None, 200, "9", None),
            ("GET", "pub/small.bin", "bytes=10-19", 206, "10", "bytes 10-19/1000"),
            ("GET", "pub/empty.dat", None, 200, "0", None),
            ("HEAD", "ro/readme.txt", None, 200, "9", None),
            ("GET", "pub/small.bin", "bytes=-1", 206, "1", "bytes 999-999/1000"),
            ("GET", "pub/small.bin", None, 200, "1000", None),
            ("GET", "ro/readme.txt", "bytes=2-", 206, "7", "bytes 2-8/9"),
        ]
        conn = connect()
        for method, rel, rng, status, length, content_range in cases:
            headers = {"Authorization": AUTH}
            if rng:
                headers["Range"] = rng
            conn.request(method, "/" + rel, headers=headers)
            resp = conn.getresponse()
            resp.read()
            name = rel.replace("%23", "#")
            case = (method, rel, rng)
            self.assertEqual(resp.status, status, case)
            self.assertEqual(resp.getheader("Content-Length"), length, case)
            self.assertEqual(resp.getheader("Content-Range"), content_range, case)
            self.assertEqual(resp.getheader("Accept-Ranges"), "bytes" if content_range else None, case)
            self.assertEqual(resp.getheader("ETag"), etag(name), case)
            self.assertEqual(resp.getheader("Last-Modified"), modified(name), case)
            self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream", case)
            self.assertEqual(len(resp.getheaders()), 7 if content_range else 5, case)
        conn.close()

    def test_ranges(self):
        data = SERVER.small
        cases = [
            ("bytes=0-99", 206, "bytes 0-99/1000", data[:100]),
            ("bytes=500-", 206, "bytes 500-999/1000", data[500:]),
            ("bytes=-100", 206, "bytes 900-999/1000", data[900:]),
            ("bytes=-5000", 200, None, data),
            ("bytes=0-", 200, None, data),
            ("bytes=0-4999", 200, None, data),
            ("bytes=999-999", 206, "bytes 999-999/1000", data[999:]),
            ("bytes=0-9,20-29", 206, "bytes 0-9/1000", data[:10]),
            ("bytes=5-2", 200, None, data),
            ("items=0-5", 200, None, data),
            ("bytes=1000-", 416, "bytes */1000", None),
            ("bytes=5000-6000", 416, "bytes */1000", None),
            ("bytes=-0", 416, "bytes */1000", None),
        ]
        conn = connect()
        for header, status, content_range, body in cases:
            if conn.sock is None and status != 416:
                conn = connect()
            conn.request("GET", "/pub/small.bin", headers={"Authorization": AUTH, "Range": header})
            resp = conn.getresponse()
            got = resp.read()
            self.assertEqual(resp.status, status, header)
            self.assertEqual(resp.getheader("Content-Range"), content_range, header)
            if body is not None:
                self.assertEqual(got, body, header)
                self.assertEqual(int(resp.getheader("Content-Length")), len(body), header)
            if status == 206:
                self.assertEqual(resp.getheader("Accept-Ranges"), "bytes")
            if status == 416:
                conn.close()
                conn = connect()
        conn.close()
        # curl's own range option on the big file.
        part = curl("-u", "alice:secret", "-r", "1048576-2097151", "http://127.0.0.1:%d/pub/big.bin" % SERVER.port).stdout
        self.assertEqual(part, SERVER.big[1048576:2097152])

    def test_if_match(self):
        resp, _ = request("/pub/small.bin")
        etag = resp.getheader("ETag")
        for value, status in ((etag, 206), (etag.strip('"'), 206), ("*", 206), ('"1:2:3", ' + etag, 206),
                              ('"1:2:3"', 412), ("W/" + etag, 412)):
            resp, body = request("/pub/small.bin", headers={"If-Match": value, "Range": "bytes=0-9"})
            self.assertEqual(resp.status, status, value)
            if status == 206:
                self.assertEqual(body, SERVER.small[:10])

    def test_each_download_is_its_own_transfer(self):
        # bob may run one download at a time; a finished download on a kept
        # connection must not count against the next one elsewhere.
        bob = "Basic " + base64.b64encode(b"bob:pw").decode()
        first = connect()
        first.request("GET", "/pub/small.bin", headers={"Authorization": bob})
        self.assertEqual(first.getresponse().read(), SERVER.small)
        resp, body = request("/pub/small.bin", headers={"Authorization": bob}, auth=False)
        self.assertEqual((resp.status, body), (200, SERVER.small))
        # While one download runs, the next is refused with a page, not a cut reply.
        first.request("GET", "/pub/big.bin", headers={"Authorization": bob})
        running = first.getresponse()
        self.assertEqual(running.status, 200)
        resp, body = request("/pub/small.bin", headers={"Authorization": bob}, auth=False)
        self.assertEqual(resp.status, 403)
        self.assertIn(b"Concurrent transfer limit exceeded", body)
        first.close()


class UploadTest(unittest.TestCase):
    def upload(self, folder, local, name=None, port=None):
        spec = "file=@%s" % local + (";filename=%s" % name if name else "")
        return curl("-u", "alice:secret", "-F", spec, "-w", "\n%{http_code}",
                    "http://127.0.0.1:%d%sUploadFile" % (port or SERVER.port, folder))

    def test_form_upload_with_curl(self):
        with tempfile.TemporaryDirectory() as d:
            # Bytes that look like a delimiter start must not end the file.
            content = os.urandom(3 * 1024 * 1024) + b"\r\n--\r\n-" + os.urandom(1000)
            local = os.path.join(d, "data.bin")
            with open(local, "wb") as f:
                f.write(content)
            out = self.upload("/up/", local).stdout.decode()
            self.assertTrue(out.endswith("\n200"), out)
            self.assertIn("File uploaded successfully", out)
            self.assertIn('URL=/up/"', out)
            with open(SERVER.path("up/data.bin"), "rb") as f:
                self.assertEqual(f.read(), content)
            # A name with a client path keeps its last part only.
            out = self.upload("/up/", local, name="C:\\dir\\a.txt").stdout.decode()
            self.assertTrue(out.endswith("\n200"), out)
            self.assertTrue(os.path.exists(SERVER.path("up/a.txt")))

    def test_empty_upload_empties_the_file(self):
        SERVER.write("up/old.txt", b"old contents")
        with tempfile.TemporaryDirectory() as d:
            local = os.path.join(d, "old.txt")
            open(local, "wb").close()
            self.assertTrue(self.upload("/up/", local).stdout.decode().endswith("\n200"))
        self.assertEqual(os.path.getsize(SERVER.path("up/old.txt")), 0)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            local = os.path.join(d, "x.txt")
            with open(local, "wb") as f:
                f.write(b"x")
            for folder, port, code in (("/ro/", None, "403"), ("/up/", SERVER.bare_port, "403")):
                self.assertTrue(self.upload(folder, local, port=port).stdout.decode().endswith("\n" + code), folder)
            self.assertFalse(os.path.exists(SERVER.path("ro/x.txt")))
            out = curl("-u", "alice:secret", "-F", "file=@" + local, "-w", "\n%{http_code}",
                       "http://127.0.0.1:%d/pub/other" % SERVER.port).stdout.decode()
            self.assertTrue(out.endswith("\n404"))
            self.assertIn("/pub/other was not found on this server", out)

    def test_content_length_checks(self):
        body = b"--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cl.txt\"\r\n\r\nabc\r\n--XX--\r\n"
        head = ("POST /up/UploadFile HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n"
                "Content-Type: multipart/form-data; boundary=XX\r\n" % AUTH).encode()
        for extra, status in ((b"", b"411"), (b"Transfer-Encoding: chunked\r\n", b"411"),
                              (b"Content-Length: -5\r\n", b"400"), (b"Content-Length: 12\r\n", b"400")):
            reply = raw_exchange(head + extra + b"\r\n" + body)
            self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), (extra, reply[:80]))
        self.assertFalse(os.path.exists(SERVER.path("up/cl.txt")))
        reply = raw_exchange(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:80])
        with open(SERVER.path("up/cl.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abc")


class LinksTest(unittest.TestCase):
    """Symbolic links are followed only where they stay under the root, also
    when what a name leads to changes between requests of one connection."""

    @classmethod
    def setUpClass(cls):
        f = SERVER.inst.files
        cls.outside = os.path.join(SERVER.inst.root, "outside")
        os.makedirs(os.path.join(cls.outside, "dir"), exist_ok=True)
        for name in ("secret.txt", "dir/secret.txt"):
            with open(os.path.join(cls.outside, name), "wb") as out:
                out.write(b"outside secret")
        links = os.path.join(f, "links")
        os.makedirs(os.path.join(links, "real"))
        SERVER.write("links/plain.txt", b"plain inside")
        SERVER.write("links/real/deep.txt", b"deep inside")
        os.symlink(SERVER.path("pub/small.bin"), os.path.join(links, "to-inside"))
        os.symlink("real", os.path.join(links, "inner"))
        os.symlink(os.path.join(cls.outside, "secret.txt"), os.path.join(links, "to-outside"))
        os.symlink(os.path.join(cls.outside, "dir"), os.path.join(links, "outside-dir"))
        os.symlink(os.path.join(cls.outside, "missing.txt"), os.path.join(links, "dangling"))

    def test_links_inside_are_followed_and_others_refused(self):
        url = "http://127.0.0.1:%d" % SERVER.port
        cases = [
            ("/links/plain.txt", 0, b"plain inside"),
            ("/links/to-inside", 0, SERVER.small),
            ("/links/inner/deep.txt", 0, b"deep inside"),
            ("/links/real/../inner/deep.txt", 0, b"deep inside"),
            ("/links/to-outside", 22, None),
            ("/links/outside-dir/secret.txt", 22, None),
            ("/links/outside-dir/", 22, None),
            ("/links/dangling", 22, None),
            ("/links/plain.txt/", 22, None),
        ]
        for path, code, body in cases:
            proc = curl("-f", "-u", "alice:secret", url + path, check=False)
            self.assertEqual(proc.returncode, code, (path, proc.stderr))
            if body is not None:
                self.assertEqual(proc.stdout, body, path)
            self.assertNotIn(b"outside secret", proc.stdout, path)
        # The same answers to one curl that keeps its connection, each twice.
        args = []
        for path, _, _ in cases:
            args += [url + path, "-o", "/dev/null"] * 2
        codes = curl("-u", "alice:secret", "-w", "%{http_code}\n", *args).stdout.decode().split()
        self.assertEqual([c == "200" for c in codes], [code == 0 for _, code, _ in cases for _ in (0, 1)], codes)

    def test_a_name_swapped_for_a_link_out_is_refused_on_the_same_connection(self):
        SERVER.write("links/swap.txt", b"first version")
        conn = connect()
        for round in range(2):
            conn.request("GET", "/links/swap.txt", headers={"Authorization": AUTH})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.read()), (200, b"first version"))
            conn.request("HEAD", "/links/swap.txt", headers={"Authorization": AUTH})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual((resp.status, resp.getheader("Content-Length")), (200, "13"))
        os.unlink(SERVER.path("links/swap.txt"))
        os.symlink(os.path.join(self.outside, "secret.txt"), SERVER.path("links/swap.txt"))
        try:
            conn.request("GET", "/links/swap.txt", headers={"Authorization": AUTH})
            resp = conn.getresponse()
            body = resp.read()
            self.assertNotEqual(resp.status, 200)
            self.assertNotIn(b"outside secret", body)
        finally:
            conn.close()
            os.unlink(SERVER.path("links/swap.txt"))


class ProtocolTest(unittest.TestCase):
    def test_error_pages(self):
        resp, body = request("/pub/missing.txt")
        self.assertEqual(resp.status, 404)
        self.assertIn(b"<h2>404 Not Found</h2>", body)
        self.assertEqual(resp.getheader("Connection"), "close")
        for method in ("PUT", "PROPFIND", "get"):  # HEAD is GET without a body (test_http_hostile)
            reply = raw_exchange(("%s /pub/ HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % (method, AUTH)).encode())
            self.assertTrue(reply.startswith(b"HTTP/1.1 500 Internal Server Error"), method)
            self.assertIn(("Method %s is not implemented." % method).encode(), reply)
        resp, body = request("/pub/%3Cb%3Ebold%3C%2Fb%3E")
        self.assertEqual(resp.status, 404)
        self.assertNotIn(b"<b>bold", body)

    def test_path_escapes_are_refused(self):
        for path in ("/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2f..%2fetc%2fpasswd",
                     "/pub/..%2F..%2F..%2F..%2Fetc/passwd", "/%252e%252e/%252e%252e/etc/passwd",
                     "/pub/../../../../../../etc/passwd", "/..\\..\\etc\\passwd"):
            reply = raw_exchange(("GET %s HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % (path, AUTH)).encode())
            self.assertFalse(reply.startswith(b"HTTP/1.1 200"), path)
            self.assertNotIn(b"root:", reply, path)

    def test_pipelined_requests_are_all_answered(self):
        one = ("GET /pub/small.bin HTTP/1.1\r\nAuthorization: %s\r\nRange: bytes=0-4\r\n\r\n" % AUTH).encode()
        last = ("GET /pub/small.bin HTTP/1.1\r\nAuthorization: %s\r\nConnection: close\r\n\r\n" % AUTH).encode()
        reply = raw_exchange(one * 3 + last)
        self.assertEqual(reply.count(b"HTTP/1.1 206 Partial Content"), 3)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK"), 1)
        self.assertTrue(reply.endswith(SERVER.small))

    def test_head_with_the_start_of_the_next(self):
        first = ("GET /pub/small.bin HTTP/1.1\r\nAuthorization: %s\r\nRange: bytes=0-4\r\n\r\n" % AUTH).encode()
        second = ("GET /pub/small.bin HTTP/1.1\r\nAuthorization: %s\r\nConnection: close\r\n\r\n" % AUTH).encode()
        with socket.create_connection(("127.0.0.1", SERVER.port), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(first + second[:20])
            out = s.recv(65536)
            s.sendall(second[20:])
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        self.assertTrue(out.startswith(b"HTTP/1.1 206 Partial Content"), out[:60])
        self.assertEqual(out.count(b"HTTP/1.1 200 OK"), 1)
        self.assertTrue(out.endswith(SERVER.small))

    def test_oversized_head(self):
        reply = raw_exchange(b"GET /pub/ HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 431"), reply[:60])

    def test_head_in_pieces_and_http10(self):
        with socket.create_connection(("127.0.0.1", SERVER.port), timeout=5) as s:
            for piece in (b"GET /pub/small.bin HTTP/1.0\r\n", ("Authorization: %s\r\n" % AUTH).encode(), b"\r\n"):
                s.sendall(piece)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break  # HTTP/1.0 without keep-alive: closed after the reply
                out += chunk
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK"))
        self.assertTrue(out.endswith(SERVER.small))


if __name__ == "__main__":
    unittest.main()
