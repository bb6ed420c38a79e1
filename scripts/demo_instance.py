#!/usr/bin/env python3
"""Creates the demo instance (once) under demo/ of the checkout and prints how to reach it."""
import base64
import hashlib
import os
import secrets
import subprocess
import sys
from xml.sax.saxutils import escape

ROOT = os.environ.get("WEXA_DEMO_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "demo"))
DATA = os.path.join(ROOT, "data")
FOLDER = os.path.join(DATA, "WexaFtp", "Server", "1")
FILES = os.path.join(ROOT, "files")
PORTS = {"Plain FTP": 2121, "Explicit FTPS": 2990, "HTTP": 8080, "Administrative": 8099, "Secure FTP": 2222}
# Tests put the demo on free ports: WEXA_DEMO_PORTS="ftp,ftps,http,admin,sftp".
if os.environ.get("WEXA_DEMO_PORTS"):
    PORTS = dict(zip(PORTS, (int(p) for p in os.environ["WEXA_DEMO_PORTS"].split(","))))
# The SFTP host key file in the certificate folder; the server creates it on its first start.
SFTP_HOST_KEY = "demo_sftp_host_key.pem"


def digest(password):
    return base64.b64encode(hashlib.sha512(password.encode("utf-16-le")).digest()[:63]).decode()


def items(records):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<Items>"]
    for r in records:
        out.append("  <Item>")
        for k, v in r.items():
            for x in (v if isinstance(v, list) else [v]):
                out.append("    <%s>%s</%s>" % (k, escape(str(x)), k))
        out.append("  </Item>")
    out.append("</Items>")
    return "\n".join(out) + "\n"


def write(name, text, mode=0o644):
    path = os.path.join(FOLDER, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def access_point(kind, port):
    record = {"Name": "%s:%d" % (kind, port), "Type": kind, "IpAddress": "127.0.0.1", "Port": port}
    if kind in ("Explicit FTPS", "Administrative"):
        record["CertificateFileName"] = "demo.pem"
    if kind == "Secure FTP":
        record["CertificateFileName"] = SFTP_HOST_KEY
    return record


def add_missing_access_points():
    """A demo created before an access point type was added gets it too."""
    path = os.path.join(FOLDER, "AccessPoints.xml")
    text = open(path, encoding="utf-8").read()
    for kind, port in PORTS.items():
        if "<Type>%s</Type>" % kind not in text:
            record = items([access_point(kind, port)])
            inner = record[record.index("  <Item>"):record.index("</Items>")]
            text = text.replace("</Items>", inner + "</Items>")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def create():
    os.makedirs(os.path.join(FOLDER, "Certificates"), exist_ok=True)
    os.makedirs(FILES, exist_ok=True)
    with open(os.path.join(FILES, "hello.txt"), "w") as f:
        f.write("Hello from WexaFtp\n")
    key = os.path.join(ROOT, "demo.key")
    cert = os.path.join(ROOT, "demo.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "825",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pem = os.path.join(FOLDER, "Certificates", "demo.pem")
    with open(pem, "w") as out:
        out.write(open(key).read() + open(cert).read())
    os.chmod(pem, 0o600)
    os.remove(key)
    os.remove(cert)

    password = secrets.token_urlsafe(12)
    write("Users.xml", items([{
        "Name": "demo", "Password": digest(password), "HomeDirectory": FILES,
        "AccountType": "Built-in", "IsEnabled": 1}]), 0o600)
    write("UserGroups.xml", items([
        {"Name": "Everyone", "UserNames": ["demo"]},
        {"Name": "Administrators", "UserNames": ["demo"]}]))
    write("Acls.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<Items>\n  <Item>\n'
          '    <Name>%s/</Name>\n    <Owner>\n      <IsGroup>0</IsGroup>\n      <Name>demo</Name>\n    </Owner>\n'
          '    <InheritParent>1</InheritParent>\n    <Entries>\n      <Name>demo</Name>\n      <Access>3</Access>\n'
          '    </Entries>\n  </Item>\n</Items>\n' % escape(FILES))
    write("AccessPoints.xml", items([access_point(kind, port) for kind, port in PORTS.items()]))
    with open(os.path.join(DATA, "WexaFtp", "Server", "Instances.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Root>\n  <Item>\n    <ID>1</ID>\n  </Item>\n</Root>\n')
    with open(os.path.join(ROOT, "credentials.txt"), "w") as f:
        f.write("demo %s\n" % password)
    os.chmod(os.path.join(ROOT, "credentials.txt"), 0o600)


def main():
    if not os.path.exists(os.path.join(ROOT, "credentials.txt")):
        create()
    else:
        add_missing_access_points()
    user, password = open(os.path.join(ROOT, "credentials.txt")).read().split()
    print("WexaFtp demo instance (data in %s)" % DATA)
    print("  user %s, password %s" % (user, password))
    print("  FTP            ftp://127.0.0.1:%d/" % PORTS["Plain FTP"])
    print("  FTPS explicit  ftp://127.0.0.1:%d/ (AUTH TLS, self-signed certificate)" % PORTS["Explicit FTPS"])
    print("  HTTP           http://127.0.0.1:%d/" % PORTS["HTTP"])
    print("  Secure FTP     sftp -P %d %s@127.0.0.1 (host key made at the first start)" % (PORTS["Secure FTP"], user))
    print("  Administration http://127.0.0.1:%d/" % PORTS["Administrative"])
    print("  e.g. curl -u %s:%s ftp://127.0.0.1:%d/hello.txt" % (user, password, PORTS["Plain FTP"]))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
