"""The virtual-directory domain of a real instance: records, rules, folders."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from status_monitoring_support import MonitoredInstance

ROOT = "/virtualdirectories/"


def resource(name, target):
    return "<Resource><VirtualPath>%s</VirtualPath><RealPath>%s</RealPath></Resource>" % (name, target)


def listing(*pairs):
    return "<Root>%s</Root>" % "".join(resource(n, t) for n, t in pairs)


class VirtualDirectoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MonitoredInstance()
        cls.outside = tempfile.mkdtemp(prefix="wexa-vdir-")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.outside, ignore_errors=True)

    def setUp(self):
        self.put(ROOT, listing(("/keep", self.target("keep"))))

    def target(self, name):
        return os.path.join(self.outside, name)

    def put(self, path, body, expect="200 OK"):
        status, text = self.server.request("PUT", path, body)
        self.assertEqual(status.split("\r\n")[0], expect, text)
        return text

    def stored(self):
        status, body = self.server.request("GET", ROOT)
        self.assertTrue(status.startswith("200 OK"), status)
        proc = subprocess.run(["xmllint", "--noout", "-"], input=body.encode(), capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, body)
        return [(r.findtext("VirtualPath"), r.findtext("RealPath")) for r in ET.fromstring(body).findall("Resource")]

    def folder(self, name):
        return os.path.join(self.server.base, name.lstrip("/"))

    def test_list_replacement_creates_and_removes_folders(self):
        # Names at segment boundaries: /a and /ab do not include each other.
        self.put(ROOT, listing(("/a", self.target("a")), ("ab", self.target("ab")), ("/deep/er", "rel")))
        self.assertEqual(self.stored(), [("/a", self.target("a")), ("/ab", self.target("ab")), ("/deep/er", "/rel")])
        for name in ("/a", "/ab", "/deep/er"):
            self.assertTrue(os.path.isdir(self.folder(name)), name)
        self.assertFalse(os.path.exists(self.folder("/keep")))
        # A folder that holds anything stays when its record goes.
        with open(os.path.join(self.folder("/a"), "f"), "w") as f:
            f.write("x")
        self.put(ROOT, "<Root/>")
        self.assertEqual(self.stored(), [])
        self.assertEqual(self.server.request("GET", ROOT)[1], "<Response></Response>")
        self.assertTrue(os.path.isdir(self.folder("/a")))
        self.assertFalse(os.path.exists(self.folder("/ab")))

    def test_refused_lists_change_nothing(self):
        base = self.server.base.rstrip("/")
        cases = [
            ([("/Pub", self.target("p")), ("/pub", self.target("q")), ("/x", base)],
             "The resource /Pub is specified more than once, please remove duplicate entries"),
            ([("/pub", self.target("p")), ("/pub/in", self.target("q"))],
             "Virtual directories cannot include each other, but '/pub' includes '/pub/in'. "
             "Please update either directory name"),
            ([("/new", base)],
             "A virtual directory cannot target itself or its root, but '/new' does. "
             "Please update either its name or its target"),
            ([("/new", base + "/new")],
             "A virtual directory cannot target itself or its root, but '/new' does. "
             "Please update either its name or its target"),
            ([("/one", self.target("one")), ("/two", base + "/one")],
             "A virtual directory cannot target another virtual directory, but '/two' targets '/one'.\r\n"
             "Please update either '/one' name or '/two' target"),
            # Its folder's name would break the replies and listings that carry it.
            ([("/ok", self.target("ok")), ("/line&#13;break", self.target("cr"))],
             "The virtual directory name /line\\rbreak holds a line break or NUL character"),
            ([("/line&#10;feed", self.target("lf"))],
             "The virtual directory name /line\\nfeed holds a line break or NUL character"),
        ]
        for pairs, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.server.request("PUT", ROOT, listing(*pairs)), ("400 Bad request", text))
                self.assertEqual(self.stored(), [("/keep", self.target("keep"))])
                for name, _ in pairs:
                    name = name.replace("&#13;", "\r").replace("&#10;", "\n")
                    self.assertFalse(os.path.exists(self.folder(name)), name)
        # Prefixes count only at segment boundaries, for targets as for names.
        self.put(ROOT, listing(("/one", self.target("one")), ("/two", base + "/oneself")))

    def test_single_records(self):
        self.put(ROOT + "single", resource("/single", self.target("s")))
        self.assertTrue(os.path.isdir(self.folder("/single")))
        # A record is checked against the others before its folder is made.
        self.assertEqual(self.server.request("PUT", ROOT + "keep/inner", resource("/keep/inner", self.target("i")))[0],
                         "400 Bad request")
        self.assertFalse(os.path.exists(self.folder("/keep/inner")))
        # Renaming moves the folder; a rename onto a stored name is a conflict.
        self.put(ROOT + "SINGLE", resource("/renamed", self.target("s")))
        self.assertFalse(os.path.exists(self.folder("/single")))
        self.assertTrue(os.path.isdir(self.folder("/renamed")))
        self.assertEqual(self.server.request("PUT", ROOT + "renamed", resource("/keep", self.target("s"))),
                         ("409 Resource conflict",
                          "Could not update resource /virtualdirectories/renamed.\nSuch resource already exists."))
        self.assertTrue(os.path.isdir(self.folder("/renamed")))
        status, body = self.server.request("GET", ROOT + "RENAMED")
        self.assertEqual(body, "<Response>%s</Response>" % resource("/renamed", self.target("s")))
        self.assertEqual(self.server.request("DELETE", ROOT + "renamed")[0].split("\r\n")[0], "200 OK")
        self.assertFalse(os.path.exists(self.folder("/renamed")))

    def test_errors(self):
        cases = [
            ("GET", ROOT + "missing", b"", "404 Not found", "Resource '/virtualdirectories/missing' not found"),
            ("DELETE", ROOT + "missing", b"", "404 Not found", "Resource '/virtualdirectories/missing' not found"),
            ("POST", ROOT + "keep", b"", "400 Bad request", "POST method is not supported for this resource"),
        ]
        for method, path, body, status, text in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.server.request(method, path, body), (status, text))

    def test_folders_follow_a_new_base_folder(self):
        status, body = self.server.request("GET", "/settings")
        self.assertTrue(status.startswith("200 OK"), status)
        settings = re.search(r"<Resource>.*</Resource>", body, re.S).group(0)
        new_base = os.path.join(self.outside, "newbase")
        changed = re.sub(r"<BaseDir>[^<]*</BaseDir>", "<BaseDir>%s</BaseDir>" % new_base, settings)
        self.assertNotEqual(changed, settings)
        try:
            self.put("/settings", changed)
            self.assertTrue(os.path.isdir(os.path.join(new_base, "keep")))
            self.assertFalse(os.path.exists(self.folder("/keep")))
        finally:
            self.put("/settings", settings)
        self.assertTrue(os.path.isdir(self.folder("/keep")))


if __name__ == "__main__":
    unittest.main()
