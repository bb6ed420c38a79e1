"""Disk quotas of a real instance whatever the home folder's access-control lists: a user made as an
administrator makes one (an access right on the home, no owner), a home under a list without an owner, and
a home owned by another user. Uploads of ftplib, curl and paramiko, one after the other and 20 at once,
never take the user past the quota."""
import base64
import ftplib
import io
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from wexa_instance import Instance, free_port, items, password_digest, read_http_reply  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's package under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import paramiko

warnings.filterwarnings("ignore", module="paramiko")

QUOTA = 256 * 1024
PASSWORD = "Quota pw 9"
# Sequential uploads: small files, each in one write of every protocol, 20 of them worth more than the quota.
SMALL, SMALL_COUNT = 20000, 20
# Parallel uploads: one FTP or HTTP write each, two SFTP writes.
MEDIUM, PARALLEL = 60000, 20
LAYOUTS = ("made", "inherited", "other")


def user_name(layout, mode):
    return "%s-%s" % (layout, mode)


class QuotaCase:
    """One instance with the access point of a protocol and an administration access point."""
    TYPE = None

    @classmethod
    def setUpClass(cls):
        inst = cls.inst = Instance()
        cls.port, cls.admin_port = free_port(), free_port()
        names = [user_name(layout, mode) for layout in LAYOUTS for mode in ("seq", "par")]
        users = [{"Name": "admin", "Password": password_digest("admin pw"), "HomeDirectory": inst.files,
                  "AccountType": "Built-in", "IsEnabled": 1},
                 {"Name": "bob", "Password": password_digest(PASSWORD), "HomeDirectory": inst.files,
                  "AccountType": "Built-in", "IsEnabled": 1}]
        acls = [{"Name": os.path.join(inst.files, "inherited") + "/", "InheritParent": 1,
                 "Entries": [{"Name": n, "Access": 3} for n in names if n.startswith("inherited-")]}]
        for name in names:
            home = os.path.join(inst.files, *(("inherited", name) if name.startswith("inherited-") else (name,)))
            os.makedirs(home)
            if name.startswith("made-"):
                continue  # made through the administration interface below
            users.append({"Name": name, "Password": password_digest(PASSWORD), "HomeDirectory": home,
                          "AccountType": "Built-in", "IsEnabled": 1, "MaxDiskUsage": QUOTA})
            if name.startswith("other-"):
                acls.append({"Name": home + "/", "InheritParent": 0, "Owner": {"IsGroup": 0, "Name": "bob"},
                             "Entries": {"Name": name, "Access": 3}})
        inst.write("Users.xml", items(users))
        inst.write("UserGroups.xml", items([{"Name": "Everyone", "UserNames": [u["Name"] for u in users]},
                                            {"Name": "Administrators", "UserNames": ["admin"]}]))
        inst.write("Acls.xml", items(acls))
        inst.write("WexaFtpSettings.xml", items([{"AttackProtection": {
            "NumberOfConnectionsToBecomeFlooder": 4294967295, "InvalidLoginAttemptsToBanIp": 4294967295}}]))
        point = {"Name": "%s:%d" % (cls.TYPE, cls.port), "Type": cls.TYPE, "IpAddress": "127.0.0.1",
                 "Port": cls.port}
        if cls.TYPE == "Secure FTP":
            point["CertificateFileName"] = "host.key"
            certificates = os.path.join(inst.folder, "Certificates")
            os.makedirs(certificates)
            subprocess.run(["openssl", "genrsa", "-out", os.path.join(certificates, "host.key"), "2048"],
                           check=True, capture_output=True)
        if cls.TYPE == "HTTP":
            point["HttpSettings"] = {"AllowDirectoryListing": 1, "Icons": 0, "AllowFileUploads": 1,
                                     "AllowCompression": 0}
        inst.write("AccessPoints.xml", items([
            point, {"Name": "Administrative:%d" % cls.admin_port, "Type": "Administrative",
                    "IpAddress": "127.0.0.1", "Port": cls.admin_port}]))
        inst.hold_service_lock()
        inst.start()
        if not (inst.wait_port(cls.admin_port, 20) and inst.wait_port(cls.port, 20)):
            log = inst.log()
            inst.close()
            raise RuntimeError("instance did not listen: " + log[-2000:])
        # As an administrator makes a user: a right on the home and a quota.
        for mode in ("seq", "par"):
            name = user_name("made", mode)
            body = ("<Resource><Name>%s</Name><Password>%s</Password><HomeDirectory>%s</HomeDirectory>"
                    "<HomeDirectoryAccess>3</HomeDirectoryAccess><MaxDiskUsage>%d</MaxDiskUsage></Resource>"
                    % (name, password_digest(PASSWORD), os.path.join(inst.files, name), QUOTA)).encode()
            status, _, text = cls.admin("PUT", "/users/" + name, body)
            assert status == "HTTP/1.1 200 OK", (status, text)

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    @classmethod
    def admin(cls, method, path, body=b""):
        token = base64.b64encode(b"admin:admin pw").decode()
        head = "%s %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nContent-Length: %d\r\n\r\n" % (
            method, path, token, len(body))
        with socket.create_connection(("127.0.0.1", cls.admin_port), timeout=20) as s:
            s.sendall(head.encode() + body)
            return read_http_reply(s)

    def home(self, user):
        if user.startswith("inherited-"):
            return os.path.join(self.inst.files, "inherited", user)
        return os.path.join(self.inst.files, user)

    def stored(self, user):
        """name -> bytes of every file in the user's home."""
        out = {}
        for name in os.listdir(self.home(user)):
            with open(os.path.join(self.home(user), name), "rb") as f:
                out[name] = f.read()
        return out

    def usage(self, user):
        _, _, body = self.admin("GET", "/users/" + user)
        text = body.decode()
        return int(text.split("<CurrentDiskUsage>")[1].split("<")[0])

    # ---- per protocol: True when the client reports the upload done ------------------------
    def upload(self, user, name, data):
        raise NotImplementedError

    def delete(self, user, name):
        raise NotImplementedError

    def check_sequential(self, layout):
        user = user_name(layout, "seq")
        contents = [os.urandom(SMALL) for _ in range(SMALL_COUNT)]
        done = [self.upload(user, "f%02d.bin" % i, data) for i, data in enumerate(contents)]
        fits = QUOTA // SMALL
        self.assertEqual(done, [True] * fits + [False] * (SMALL_COUNT - fits))
        stored = self.stored(user)
        self.assertLessEqual(sum(len(v) for v in stored.values()), QUOTA)
        for i in range(fits):
            self.assertEqual(stored["f%02d.bin" % i], contents[i])
        self.assertEqual(self.usage(user), fits * SMALL)
        # A file deleted gives its bytes back.
        self.assertTrue(self.delete(user, "f00.bin"))
        self.assertTrue(self.upload(user, "again.bin", contents[0]))
        self.assertFalse(self.upload(user, "more.bin", contents[1]))

    def check_parallel(self, layout):
        user = user_name(layout, "par")
        contents = [os.urandom(MEDIUM) for _ in range(PARALLEL)]
        done = [None] * PARALLEL
        start = threading.Barrier(PARALLEL)

        def one(i):
            start.wait(60)
            done[i] = self.upload(user, "p%02d.bin" % i, contents[i])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(PARALLEL)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        self.assertNotIn(None, done)
        stored = self.stored(user)
        self.assertLessEqual(sum(len(v) for v in stored.values()), QUOTA)
        self.assertLessEqual(done.count(True) * MEDIUM, QUOTA)
        self.assertGreater(done.count(False), 0)
        for i, ok in enumerate(done):
            if ok:
                self.assertEqual(stored["p%02d.bin" % i], contents[i])
        self.assertEqual(self.usage(user), sum(len(v) for v in stored.values()))
        # Every reservation was given back: with the files gone, the whole quota is free.
        for name in stored:
            self.assertTrue(self.delete(user, name), name)
        self.assertEqual(self.usage(user), 0)
        for i in range(QUOTA // MEDIUM):
            self.assertTrue(self.upload(user, "q%02d.bin" % i, contents[i]))

    def test_sequential_uploads_stop_at_the_quota(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                self.check_sequential(layout)

    def test_parallel_uploads_never_pass_the_quota(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                self.check_parallel(layout)


class Ftp(QuotaCase, unittest.TestCase):
    TYPE = "Plain FTP"

    def session(self, user):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.port, timeout=30)
        f.login(user, PASSWORD)
        return f

    def upload(self, user, name, data):
        f = self.session(user)
        try:
            f.storbinary("STOR " + name, io.BytesIO(data))
            return True
        except (ftplib.error_temp, ftplib.error_perm, OSError) as e:
            self.assertNotIsInstance(e, TimeoutError)
            return False
        finally:
            f.close()

    def delete(self, user, name):
        f = self.session(user)
        try:
            f.delete(name)
            return True
        finally:
            f.close()


class Http(QuotaCase, unittest.TestCase):
    TYPE = "HTTP"

    def upload(self, user, name, data):
        with tempfile.TemporaryDirectory() as d:
            local = os.path.join(d, name)
            with open(local, "wb") as f:
                f.write(data)
            r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-u", "%s:%s" % (user, PASSWORD),
                                "-F", "file=@" + local, "-o", "/dev/null", "-w", "%{http_code}",
                                "http://127.0.0.1:%d/UploadFile" % self.port], capture_output=True, timeout=90)
        code = r.stdout.decode()
        if r.returncode == 0 and code == "200":
            return True
        # A refusal is an error page, or the connection closed on a body the server will not take.
        self.assertTrue(code in ("403", "507") or r.returncode in (52, 55, 56), (r.returncode, code, r.stderr))
        return False

    def delete(self, user, name):
        # HTTP removes nothing: the administrator deletes the file and has the usage counted again.
        os.remove(os.path.join(self.home(user), name))
        self.admin("GET", "/users/%s/recalc" % user)
        return True


class Sftp(QuotaCase, unittest.TestCase):
    TYPE = "Secure FTP"

    def client(self, user):
        t = paramiko.Transport(("127.0.0.1", self.port))
        t.banner_timeout = t.auth_timeout = 30
        t.connect(username=user, password=PASSWORD)
        return t, paramiko.SFTPClient.from_transport(t)

    def upload(self, user, name, data):
        t, sftp = self.client(user)
        try:
            sftp.putfo(io.BytesIO(data), name)
            return True
        except OSError:
            return False
        finally:
            t.close()

    def delete(self, user, name):
        t, sftp = self.client(user)
        try:
            sftp.remove(name)
            return True
        finally:
            t.close()


if __name__ == "__main__":
    unittest.main()
