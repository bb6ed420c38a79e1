"""The server settings under "/settings" of a running instance."""
import os
import time
import unittest
import xml.etree.ElementTree as ET

from user_domain_admin import AdminInstanceTest, items, well_formed


class SettingsDomainTest(AdminInstanceTest):
    def prepare(self):
        now = int(time.time())
        self.inst.write("WexaFtpSettings.xml", items([{
            "Description": "before", "BaseDir": "/",
            "UserBans": [{"Name": "Mallory", "StartTime": now, "Duration": -1},
                         {"Name": "Trudy", "StartTime": now, "Duration": -1}],
            "IpBans": {"Name": "10.0.0.9", "StartTime": now, "Duration": -1},
        }]))

    def stored(self):
        return ET.fromstring(self.inst.read("WexaFtpSettings.xml")).find("Item")

    def test_get_carries_the_settings_and_the_addresses(self):
        body = self.check("GET", "/settings", "200 OK")
        self.assertTrue(well_formed(body), body)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "Settings")
        resources = root.findall("Resource")
        self.assertEqual(len(resources), 1)
        self.assertEqual(resources[0].findtext("Description"), "before")
        addresses = resources[0].findall("LocalAddress")
        self.assertTrue(addresses, body)
        for a in addresses:
            self.assertTrue(a.findtext("Ip"))
            self.assertIsNone(a.find("Port"))

    def test_put_lifts_bans_but_never_adds_them(self):
        body = ("<Settings><Description>after</Description>"
                "<UserBans><Name>Eve</Name><StartTime>0</StartTime><Duration>-1</Duration></UserBans>"
                "<UserUnbans>mallory</UserUnbans><IpUnbans>10.0.0.8</IpUnbans>"
                "<LocalAddress><Ip>192.0.2.1</Ip></LocalAddress></Settings>")
        self.check("PUT", "/settings", "200 OK", body, "")
        item = self.stored()
        self.assertEqual(item.findtext("Description"), "after")
        self.assertEqual([b.findtext("Name") for b in item.findall("UserBans")], ["Trudy"])
        self.assertEqual([b.findtext("Name") for b in item.findall("IpBans")], ["10.0.0.9"])
        self.assertIsNone(item.find("UserUnbans"))
        self.assertIsNone(item.find("LocalAddress"))

    def test_base_folder_is_created_or_refused(self):
        target = os.path.join(self.inst.root, "served", "deep")
        self.check("PUT", "/settings", "200 OK", "<Settings><BaseDir>%s</BaseDir></Settings>" % target)
        self.assertTrue(os.path.isdir(target))
        self.assertEqual(self.stored().findtext("BaseDir"), target + "/")

        before = self.inst.read("WexaFtpSettings.xml")
        blocker = os.path.join(self.inst.root, "plainfile")
        open(blocker, "w").close()
        bad = blocker + "/sub"
        line, _, reply = self.request("PUT", "/settings", "<Settings><BaseDir>%s</BaseDir></Settings>" % bad)
        self.assertEqual(line, "HTTP/1.1 404 Not found")
        prefix = "Directory %s was not found on the server, and it could not be created:\r\n" % bad
        self.assertTrue(reply.decode().startswith(prefix), reply)
        self.assertGreater(len(reply.decode()), len(prefix))
        self.check("PUT", "/settings", "400 Bad request", "<Settings><BaseDir>")
        self.check("PUT", "/Settings", "404 Not found", "<Settings/>", "Resource Settings not found")
        self.check("PUT", "/", "404 Not found", "<Settings/>", "Resource  not found")
        self.assertEqual(self.inst.read("WexaFtpSettings.xml"), before)


if __name__ == "__main__":
    unittest.main()
