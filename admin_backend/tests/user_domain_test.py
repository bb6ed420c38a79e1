"""Users, groups, ACLs and account types through a running instance."""
import ftplib
import io
import os
import subprocess
import threading
import unittest
import xml.etree.ElementTree as ET

from user_domain_admin import (ADMIN, ADMIN_PASSWORD, AdminInstanceTest, free_port, items, password_digest,
                               well_formed)

ANON_REFUSAL = "Anonymous account can't be removed nor renamed, you can disable it instead."


def user_body(name, password=None, **fields):
    parts = ["<Name>%s</Name>" % name]
    if password is not None:
        parts.append("<Password>%s</Password>" % password_digest(password))
    for key, value in fields.items():
        parts.append("<%s>%s</%s>" % (key, value, key))
    return "<Resource>%s</Resource>" % "".join(parts)


class UserDomainTest(AdminInstanceTest):
    def prepare(self):
        self.ftp_port = free_port()
        self.extra_points = []
        points = self.inst.read("AccessPoints.xml").replace(
            "</Items>", items([{"Name": "Plain FTP:%d" % self.ftp_port, "Type": "Plain FTP",
                                "IpAddress": "127.0.0.1", "Port": self.ftp_port}]).split("<Items>")[1])
        self.inst.write("AccessPoints.xml", points)
        self.root = os.path.realpath(self.inst.files) + "/"
        with open(os.path.join(self.inst.files, "data.bin"), "wb") as f:
            f.write(b"x" * 1000)
        self.inst.write("Acls.xml", items([
            {"Name": self.root, "InheritParent": 1, "Owner": {"IsGroup": 0, "Name": "alice"},
             "Entries": [{"Name": "alice", "Access": 1}, {"Name": ADMIN, "Access": 3}]},
            {"Name": self.root + "sub/", "InheritParent": 1, "Entries": [{"Name": "alice", "Access": 3}]},
        ]))
        self.inst.write("UserGroups.xml", items([
            {"Name": "Everyone"},
            {"Name": "Administrators", "UserNames": [ADMIN]},
            {"Name": "g1", "UserNames": ["alice"]},
            {"Name": "g2", "UserNames": ["alice", ADMIN]},
            {"Name": "g3", "UserNames": ["alice"],
             "SiteCommand": {"Name": "HELLO", "Script": "echo hi", "Enabled": 1}},
        ]))

    def setUp(self):
        super().setUp()
        # The first logon of each account replaces its older stored digest; files settle after it.
        self.check("GET", "/security/", "200 OK")
        self.ftp_login("alice", "alice-pw")

    def files(self):
        return {n: self.inst.read(n) for n in ("Users.xml", "Acls.xml", "UserGroups.xml")}

    def ftp_login(self, user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=10)
        try:
            ftp.login(user, password)
        finally:
            ftp.close()

    def test_credentials_are_required(self):
        for credentials in (None, (ADMIN, "wrong"), ("alice", "alice-pw")):
            line, headers, _ = self.request("GET", "/users/", credentials=credentials)
            self.assertEqual(line, "HTTP/1.1 401 UNAUTHORIZED", credentials)
        out = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:%d/users/" % self.port],
                             capture_output=True, timeout=30).stdout.decode()
        self.assertTrue(out.startswith("HTTP/1.1 401"), out)
        self.assertIn('realm="Server Administration"', out)

    def test_status_lines_of_the_roots(self):
        cases = [
            ("GET", "/users/", None, "200 OK", None),
            ("GET", "/users/nobody", None, "404 Not found", "Resource '/users/nobody' not found"),
            ("DELETE", "/users/nobody", None, "404 Not found", "Resource '/users/nobody' not found"),
            ("DELETE", "/users/ANONYMOUS", None, "400 Bad request", ANON_REFUSAL),
            ("POST", "/users/alice", None, "400 Bad request", "POST method is not supported for this resource"),
            ("PUT", "/users/alice", "<Resource><Name>", "400 Bad request", None),
            ("PUT", "/users/carol", user_body("carol"), "400 Bad request", "Please specify user password"),
            ("PUT", "/users/winnie", user_body("winnie", AccountType="Windows"), "400 Bad request",
             "The user winnie has been removed"),
            ("PUT", "/users/anonymous", user_body("anon2"), "400 Bad request", ANON_REFUSAL),
            ("GET", "/usergroups/", None, "200 OK", None),
            ("PUT", "/usergroups/g1", "<Resource><Name>g1", "400 Bad request", None),
            ("PUT", "/security/acl//tmp/x/", "<Resource", "400 Bad request", None),
            ("PUT", "/security/settings", "not xml", "400 Bad request", None),
            ("GET", "/usergroups/none", None, "404 Not found", "Resource '/usergroups/none' not found"),
            ("DELETE", "/usergroups/none", None, "404 Not found", "Resource '/usergroups/none' not found"),
            ("POST", "/usergroups/g1", None, "400 Bad request", "POST method is not supported for this resource"),
            ("GET", "/security/", None, "200 OK", None),
            ("GET", "/security/settings", None, "200 OK", None),
            ("PUT", "/security/other", "<Resource><AccountTypes>Built-in</AccountTypes></Resource>",
             "400 Bad request", "Wrong values specified in request"),
            ("POST", "/security/settings", None, "400 Bad request", "POST method is not supported for this resource"),
            ("GET", "/security/acl/", None, "200 OK", None),
            ("GET", "/security/acl//nowhere/", None, "404 Not found", "Resource '/security/acl//nowhere/' not found"),
            ("DELETE", "/security/acl//nowhere/", None, "404 Not found", None),
            ("GET", "/", None, "404 Not found", "Resource  not found"),
            ("GET", "/Settings", None, "404 Not found", "Resource Settings not found"),
            ("DELETE", "/settings", None, "400 Bad request", "Deleting is not supported for this resource"),
            ("POST", "/settings", None, "400 Bad request", "POST method is not supported for this resource"),
        ]
        before = self.files()
        for method, path, body, status, reply in cases:
            with self.subTest(method=method, path=path):
                self.check(method, path, status, body, reply)
        self.assertEqual(self.files(), before)

    def test_no_answer_carries_a_password(self):
        self.check("PUT", "/users/carol", "200 OK", user_body("carol", "carol-pw"))
        stored = self.inst.read("Users.xml")
        self.assertIn("<Password>$y$", stored)
        self.assertNotIn(password_digest("carol-pw"), stored)
        bodies = [self.check("GET", p, "200 OK") for p in ("/users/", "/users/carol", "/users/boss", "/users/anonymous")]
        for body in bodies:
            self.assertNotIn(b"Password", body)
            self.assertNotIn(b"$y$", body)
        names = [r.findtext("Name") for r in self.resources("/users/")]
        self.assertEqual(sorted(names), ["alice", "anonymous", "boss", "carol"])
        # Group entries come along, marked with their group.
        carol = self.user("carol")
        self.assertIn("Group: Everyone", [e.findtext("InheritedFrom") for e in carol.iter("IpRestriction")])
        alice = self.user("alice")
        self.assertIn(("HELLO", "Group: g3"),
                      [(c.findtext("Name"), c.findtext("InheritedFrom")) for c in alice.iter("SiteCommand")])

    def test_put_keeps_or_replaces_the_password(self):
        self.check("PUT", "/users/carol", "200 OK", user_body("carol", "carol-pw", HomeDirectory=self.inst.files))
        self.ftp_login("carol", "carol-pw")
        # Sent back as it was read (inherited entries and all), without a password.
        body = self.check("GET", "/users/carol", "200 OK").decode()
        resource = body[len("<Response>"):-len("</Response>")]
        resource = resource.replace("<CurrentDiskUsage>0<", "<CurrentDiskUsage>999<")
        self.assertIn("999", resource)
        self.check("PUT", "/users/carol", "200 OK", resource.replace("<AccountType>Built-in<", "<AccountType>Windows<"))
        self.ftp_login("carol", "carol-pw")
        carol = self.user("carol")
        self.assertEqual((carol.findtext("CurrentDiskUsage"), carol.findtext("AccountType")), ("0", "Built-in"))
        self.assertNotIn("Group: ", self.inst.read("Users.xml"))
        self.check("PUT", "/users/carol", "200 OK", user_body("carol", "new-pw", HomeDirectory=self.inst.files))
        self.ftp_login("carol", "new-pw")
        with self.assertRaises(ftplib.error_perm):
            self.ftp_login("carol", "carol-pw")

    def test_racing_changes_all_reach_the_file_and_a_restart(self):
        # Four administrators' scripts at once, each changing its own user
        # again and again: every last change is in the file the restart reads.
        def script(n):
            for i in range(5):
                body = user_body("racer%d" % n, "racer%d-pw" % n, HomeDirectory=self.inst.files,
                                 Description="change %d" % i)
                proc = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD),
                                       "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "--data-binary", body,
                                       "-H", "Content-Type: text/xml",
                                       "http://127.0.0.1:%d/users/racer%d" % (self.port, n)],
                                      capture_output=True, text=True, timeout=90)
                results.append((n, i, proc.returncode, proc.stdout, proc.stderr))

        results = []
        threads = [threading.Thread(target=script, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r for r in results if r[2] != 0 or r[3] != "200"], [])
        self.inst.stop()
        self.inst.start()
        self.assertTrue(self.inst.wait_port(self.port), self.inst.log())
        for n in range(4):
            self.assertEqual(self.user("racer%d" % n).findtext("Description"), "change 4")
            self.ftp_login("racer%d" % n, "racer%d-pw" % n)

    def test_rename_reaches_every_acl_and_group(self):
        self.check("PUT", "/users/alice", "200 OK", user_body("alicia", HomeDirectory=self.inst.files))
        acls, groups = self.inst.read("Acls.xml"), self.inst.read("UserGroups.xml")
        self.assertNotIn(">alice<", acls + groups)
        self.assertEqual(acls.count(">alicia<"), 3, acls)  # two entries and one owner
        self.assertEqual(groups.count(">alicia<"), 3)
        log = self.inst.log()
        acl_line = log.find("User alice was renamed to alicia, updating ACL references")
        group_line = log.find("User alice was renamed to alicia, updating group memberships")
        self.assertTrue(0 <= acl_line < group_line, log[-3000:])
        self.check("GET", "/users/alice", "404 Not found")
        self.assertEqual(self.user("alicia").findtext("Name"), "alicia")
        self.ftp_login("alicia", "alice-pw")

    def test_refused_put_changes_nothing(self):
        before = self.files()
        # Renaming onto another user, while asking for home-folder access: neither happens.
        self.check("PUT", "/users/alice", "409 Resource conflict",
                   user_body(ADMIN, HomeDirectory=self.inst.files, HomeDirectoryAccess=3),
                   "Could not update resource /users/alice.\nSuch resource already exists.")
        self.check("PUT", "/users/", "400 Bad request",
                   "<Root><Resource>%s</Resource></Root>" % user_body(ADMIN)[len("<Resource>"):-len("</Resource>")],
                   ANON_REFUSAL)
        self.check("PUT", "/users/", "400 Bad request",
                   "<Root>%s%s</Root>" % (user_body("anonymous"), user_body("ANONYMOUS")),
                   "The resource anonymous is specified more than once, please remove duplicate entries")
        self.assertEqual(self.files(), before)

    def test_home_directory_access_becomes_an_acl(self):
        self.check("PUT", "/users/carol", "200 OK",
                   user_body("carol", "pw", HomeDirectory=self.inst.files + "/./sub//", HomeDirectoryAccess=3))
        self.assertIn("<HomeDirectory>%ssub/</HomeDirectory>" % self.root, self.inst.read("Users.xml"))
        self.assertNotIn("HomeDirectoryAccess", self.inst.read("Users.xml"))
        self.check("GET", "/security/acl/" + self.root + "sub/", "200 OK")
        acl = self.resources("/security/acl/" + self.root + "sub/")[0]
        self.assertEqual(acl.findtext("InheritParent"), "0")
        entries = [(e.findtext("Name"), e.findtext("Access")) for e in acl.findall("Entries")]
        self.assertIn(("carol", "3"), entries)
        self.assertEqual(self.user("carol").findtext("HomeDirectoryAccess"), "3")

    def test_a_moved_home_keeps_the_access_shown_for_it(self):
        # The user page sends the level it showed for the old home with the new one.
        for folder in ("a", "b"):
            os.makedirs(os.path.join(self.inst.files, folder), exist_ok=True)
        self.check("PUT", "/users/carol", "200 OK",
                   user_body("carol", "pw", HomeDirectory=self.inst.files + "/a", HomeDirectoryAccess=3))
        shown = self.user("carol").findtext("HomeDirectoryAccess")
        self.assertEqual(shown, "3")
        self.check("PUT", "/users/carol", "200 OK",
                   user_body("carol", HomeDirectory=self.inst.files + "/b", HomeDirectoryAccess=shown))
        self.assertEqual(self.user("carol").findtext("HomeDirectory"), self.root + "b/")
        self.assertEqual(self.user("carol").findtext("HomeDirectoryAccess"), "3")
        acl = self.resources("/security/acl/" + self.root + "b/")[0]
        self.assertIn(("carol", "3"), [(e.findtext("Name"), e.findtext("Access")) for e in acl.findall("Entries")])
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", self.ftp_port, timeout=10)
            ftp.login("carol", "pw")
            ftp.storbinary("STOR up.txt", io.BytesIO(b"moved"))
        with open(os.path.join(self.inst.files, "b", "up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"moved")

    def test_whole_list_and_delete(self):
        home = self.inst.files
        body = "<Root>%s%s%s</Root>" % (user_body(ADMIN, HomeDirectory=home), user_body("anonymous"),
                                        user_body("carol", "pw", HomeDirectory=home))
        self.check("PUT", "/users/", "200 OK", body)
        names = sorted(r.findtext("Name") for r in self.resources("/users/"))
        self.assertEqual(names, ["anonymous", "boss", "carol"])
        self.assertNotIn(">alice<", self.inst.read("UserGroups.xml"))
        entries = [e.findtext("Name") for r in self.resources("/security/acl/") for e in r.findall("Entries")]
        self.assertEqual(entries, [ADMIN])
        self.check("DELETE", "/users/carol", "200 OK", reply="")
        self.check("DELETE", "/users/carol", "404 Not found", reply="Resource '/users/carol' not found")

    def test_removal_leaves_no_reference_whichever_way(self):
        # A file alice owns, folders granted to alice and to groups, one owned by g2.
        acls = items([
            {"Name": self.root, "InheritParent": 1, "Entries": [{"Name": ADMIN, "Access": 3}]},
            {"Name": self.root + "data.bin", "InheritParent": 1, "Owner": {"IsGroup": 0, "Name": "Alice"}},
            {"Name": self.root + "sub/", "InheritParent": 1, "Entries": [{"Name": "alice", "Access": 3}],
             "GroupEntries": [{"Name": "g1", "Access": 1}, {"Name": "G2", "Access": 1}]},
            {"Name": self.root + "team/", "InheritParent": 1, "Owner": {"IsGroup": 1, "Name": "g2"}},
        ])
        acl_list = acls[acls.index("<Items>"):].replace("Items>", "Root>").replace("Item>", "Resource>")
        groups = "<Root>%s</Root>" % "".join(
            "<Resource><Name>%s</Name><UserNames>%s</UserNames></Resource>" % (g, ADMIN)
            for g in ("Everyone", "Administrators", "g1", "g3"))
        users = "<Root>%s%s</Root>" % (user_body(ADMIN, HomeDirectory=self.inst.files), user_body("anonymous"))
        ways = [
            ("DELETE a user", lambda: self.check("DELETE", "/users/alice", "200 OK"), ["alice"]),
            ("PUT a user list without it", lambda: self.check("PUT", "/users/", "200 OK", users), ["alice"]),
            ("DELETE a group", lambda: self.check("DELETE", "/usergroups/g2", "200 OK"), ["g2"]),
            ("PUT a group list without it", lambda: self.check("PUT", "/usergroups/", "200 OK", groups), ["g2"]),
        ]
        for label, remove, gone in ways:
            with self.subTest(label):
                self.check("PUT", "/users/alice", "200 OK",
                           user_body("alice", "alice-pw", HomeDirectory=self.inst.files))
                self.check("PUT", "/usergroups/g2", "200 OK",
                           "<Resource><Name>g2</Name><UserNames>alice</UserNames><UserNames>%s</UserNames></Resource>"
                           % ADMIN)
                self.check("PUT", "/security/acl/", "200 OK", acl_list)
                remove()
                text = self.inst.read("Acls.xml").lower()
                for name in gone:
                    self.assertNotIn(">%s<" % name, text, label)
                if "alice" in gone:
                    self.assertNotIn(">alice<", self.inst.read("UserGroups.xml").lower())
                # What stays: the administrator's grant, the other group's entry.
                self.assertIn(">%s<" % ADMIN, text)
                self.assertIn(">g1<", text)

    def test_group_rename_carries_its_grants(self):
        os.makedirs(os.path.join(self.inst.files, "Team"))
        team = self.root + "Team/"
        # Granted to the group in another case, owned by it; beside it a user
        # named like the group and a group whose name starts with it.
        acls = items([
            {"Name": self.root, "InheritParent": 1, "Entries": [{"Name": ADMIN, "Access": 3}]},
            {"Name": team, "InheritParent": 0, "Owner": {"IsGroup": 1, "Name": "staff"},
             "Entries": [{"Name": "staff", "Access": 1}],
             "GroupEntries": [{"Name": "Staff", "Access": 3}, {"Name": "staffers", "Access": 1}]},
        ])
        acl_list = acls[acls.index("<Items>"):].replace("Items>", "Root>").replace("Item>", "Resource>")
        self.check("PUT", "/security/acl/", "200 OK", acl_list)
        group = "<Resource><Name>%s</Name>%s</Resource>"
        self.check("PUT", "/usergroups/staff", "200 OK", group % ("staff", "<UserNames>alice</UserNames>"))
        self.check("PUT", "/usergroups/staffers", "200 OK", group % ("staffers", ""))

        before = self.files()
        self.check("PUT", "/usergroups/staff", "409 Resource conflict", group % ("g1", ""),
                   "Could not update resource /usergroups/staff.\nSuch resource already exists.")
        self.assertEqual(self.files(), before)

        self.check("PUT", "/usergroups/staff", "200 OK", group % ("crew", "<UserNames>alice</UserNames>"))
        acl = self.resources("/security/acl/" + team)[0]
        self.assertEqual((acl.findtext("Owner/IsGroup"), acl.findtext("Owner/Name")), ("1", "crew"))
        self.assertEqual([(e.findtext("Name"), e.findtext("Access")) for e in acl.findall("GroupEntries")],
                         [("crew", "3"), ("staffers", "1")])
        self.assertEqual([e.findtext("Name") for e in acl.findall("Entries")], ["staff"])
        self.assertIn("Group staff was renamed to crew, updating ACL references", self.inst.log())

        def upload(name):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", self.ftp_port, timeout=10)
            try:
                ftp.login("alice", "alice-pw")
                return ftp.storbinary("STOR /Team/" + name, io.BytesIO(b"hello"))
            finally:
                ftp.close()

        self.assertTrue(upload("kept.txt").startswith("226"))
        self.assertTrue(os.path.exists(os.path.join(self.inst.files, "Team", "kept.txt")))
        # A new group of the old name, with the member moved to it, inherits nothing.
        self.check("PUT", "/usergroups/crew", "200 OK", group % ("crew", ""))
        self.check("PUT", "/usergroups/staff", "200 OK", group % ("staff", "<UserNames>alice</UserNames>"))
        with self.assertRaisesRegex(ftplib.error_temp, r"^451 Access to /Team/denied\.txt denied\.$"):
            upload("denied.txt")
        self.assertFalse(os.path.exists(os.path.join(self.inst.files, "Team", "denied.txt")))

    def test_acl_names_differing_in_case_are_two_folders(self):
        os.makedirs(os.path.join(self.inst.files, "a"))
        os.makedirs(os.path.join(self.inst.files, "A"))
        acl = "<Resource><Name>%s</Name><InheritParent>1</InheritParent>" \
              "<Entries><Name>alice</Name><Access>%d</Access></Entries></Resource>"
        body = "<Root>%s%s</Root>" % (acl % (self.root + "a/", 1), acl % (self.root + "A/", 3))
        self.check("PUT", "/security/acl/", "200 OK", body)
        names = [r.findtext("Name") for r in self.resources("/security/acl/")]
        self.assertIn(self.root + "a/", names)
        self.assertIn(self.root + "A/", names)
        twice = "<Root>%s%s</Root>" % (acl % (self.root + "a/", 1), acl % (self.root + "a/", 3))
        self.check("PUT", "/security/acl/", "400 Bad request", twice)

    def test_group_put_keeps_the_counted_disk_usage(self):
        self.resources("/usergroups/g1/recalc")
        counted = self.resources("/usergroups/g1")[0].findtext("CurrentDiskUsage")
        body = self.check("GET", "/usergroups/g1", "200 OK").decode()
        resource = body[len("<Response>"):-len("</Response>")]
        resource = resource.replace("<CurrentDiskUsage>%s<" % counted, "<CurrentDiskUsage>999999<")
        self.assertIn("999999", resource)
        self.check("PUT", "/usergroups/g1", "200 OK", resource)
        self.assertEqual(self.resources("/usergroups/g1")[0].findtext("CurrentDiskUsage"), counted)

    def test_recalculation_requests(self):
        with open(os.path.join(self.inst.files, "more.bin"), "wb") as f:
            f.write(b"y" * 500)
        self.assertEqual(self.user("alice").findtext("CurrentDiskUsage"), "1000")
        self.assertEqual(self.user("alice/recalc").findtext("CurrentDiskUsage"), "1500")
        names = [r.findtext("Name") for r in self.resources("/users//recalcall")]
        self.assertIn("alice", names)
        self.assertEqual(self.resources("/usergroups/g1/recalc")[0].findtext("CurrentDiskUsage"), "1500")
        self.resources("/usergroups//recalcall")

    def test_groups_acls_and_account_types(self):
        everyone = self.resources("/usergroups/Everyone")[0]
        self.assertEqual(sorted(n.text for n in everyone.findall("UserNames")), ["alice", "anonymous", "boss"])
        self.check("PUT", "/usergroups/staff", "200 OK",
                   "<Resource><Name>staff</Name><UserNames>alice</UserNames></Resource>")
        self.assertEqual([n.text for n in self.resources("/usergroups/staff")[0].findall("UserNames")], ["alice"])
        self.check("DELETE", "/usergroups/staff", "200 OK")
        self.check("DELETE", "/usergroups/staff", "404 Not found", reply="Resource '/usergroups/staff' not found")

        acl_path = "/security/acl/" + self.root + "pub/"
        self.check("PUT", acl_path, "200 OK",
                   "<Resource><InheritParent>0</InheritParent><Entries><Name>alice</Name><Access>1</Access>"
                   "</Entries></Resource>")
        self.assertEqual(self.resources(acl_path)[0].findtext("Name"), self.root + "pub/")
        self.check("DELETE", acl_path, "200 OK")
        self.check("GET", acl_path, "404 Not found")

        self.check("PUT", "/security/settings", "200 OK",
                   "<Resource><AccountTypes>Built-in</AccountTypes></Resource>")
        settings = self.resources("/security/")
        self.assertEqual([t.text for t in settings[0].findall("AccountTypes")], ["Built-in"])
        self.assertIn("Built-in", self.inst.read("Security.xml"))


class ManyUsersTest(AdminInstanceTest):
    """A list longer than the interface sends in one piece, fetched as an administrator's script would."""

    COUNT = 600  # about 500 KB of reply

    def prepare(self):
        others = "".join("<Item><Name>user%04d</Name><HomeDirectory>%s</HomeDirectory><AccountType>Built-in"
                         "</AccountType><IsEnabled>1</IsEnabled></Item>" % (i, self.inst.files)
                         for i in range(self.COUNT))
        self.inst.write("Users.xml", self.inst.read("Users.xml").replace("</Items>", others + "</Items>"))

    def test_whole_list_arrives_complete(self):
        proc = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "%s:%s" % (ADMIN, ADMIN_PASSWORD),
                               "-w", "\n%{http_code} %{size_download}", "http://127.0.0.1:%d/users/" % self.port],
                              capture_output=True, timeout=90)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        body, _, trailer = proc.stdout.rpartition(b"\n")
        code, size = trailer.decode().split()
        self.assertEqual(code, "200")
        self.assertEqual(int(size), len(body))
        self.assertGreater(len(body), 256 * 1024)  # more than one piece
        self.assertTrue(well_formed(body))
        names = [r.findtext("Name") for r in ET.fromstring(body).findall("Resource")]
        self.assertEqual(sorted(names), sorted(["alice", "anonymous", "boss"] + ["user%04d" % i for i in range(self.COUNT)]))
        # The same bytes as a plain reader gets them.
        self.assertEqual(self.check("GET", "/users/", "200 OK"), body)


if __name__ == "__main__":
    unittest.main()
