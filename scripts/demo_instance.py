#!/usr/bin/env python3
"""Creates the demo instance (once) under demo/ of the checkout and prints how to reach it."""
import base64
import hashlib
import os
import re
import secrets
import subprocess
import sys
import time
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


def verifier(password):
    """The stored form the server writes itself: yescrypt of the digest
    through the system's crypt(3), at its default cost."""
    import ctypes
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.restype = ctypes.c_char_p
    setting = lib.crypt_gensalt(b"$y$", 0, os.urandom(16), 16)
    return lib.crypt(digest(password).encode(), setting).decode()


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
        "Name": "demo", "Password": verifier(password), "HomeDirectory": FILES,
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


def follow_move():
    """A demo copied or moved with its checkout serves its own files, not the old place's."""
    users = os.path.join(FOLDER, "Users.xml")
    text = open(users, encoding="utf-8").read()
    m = re.search(r"<Name>demo</Name>.*?<HomeDirectory>([^<]*?)/files/?</HomeDirectory>", text, re.S)
    old = m.group(1) if m else None
    if old and old != escape(ROOT):
        for name in ("Users.xml", "Acls.xml"):
            path = os.path.join(FOLDER, name)
            text = open(path, encoding="utf-8").read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old + "/files", escape(ROOT) + "/files"))


def set_ports():
    """WEXA_DEMO_PORTS moves the demo's access points of an existing demo too."""
    path = os.path.join(FOLDER, "AccessPoints.xml")
    text = open(path, encoding="utf-8").read()

    def move(match):
        block = match.group(0)
        kind = re.search(r"<Type>(.*?)</Type>", block)
        if not kind or kind.group(1) not in PORTS:
            return block
        port = PORTS[kind.group(1)]
        block = re.sub(r"<Port>\d+</Port>", "<Port>%d</Port>" % port, block)
        return re.sub(r"<Name>[^<]*</Name>", "<Name>%s:%d</Name>" % (escape(kind.group(1)), port), block, count=1)

    with open(path, "w", encoding="utf-8") as f:
        f.write(re.sub(r"<Item>.*?</Item>", move, text, flags=re.S))


def listeners():
    """(address, port) -> socket inode of every listening TCP socket."""
    found = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A":
                address, port = fields[1].split(":")
                found.setdefault(int(port, 16), []).append(int(fields[9]))
    return found


def socket_owners():
    """socket inode -> pid."""
    owners = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target.startswith("socket:["):
                    owners[int(target[8:-1])] = int(pid)
        except OSError:
            continue
    return owners


def descendants(root):
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open("/proc/%s/stat" % pid).read()
            parents[int(pid)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
    out, grown = {root}, True
    while grown:
        grown = False
        for pid, parent in parents.items():
            if parent in out and pid not in out:
                out.add(pid)
                grown = True
    return out


def program(pid):
    try:
        return open("/proc/%d/comm" % pid).read().strip()
    except OSError:
        return "another program"


def start_failures():
    """Access point name -> the reason the instance logged for not starting it."""
    failures = {}
    try:
        text = open(os.path.join(FOLDER, "WexaFtpServer.log"), encoding="utf-8", errors="replace").read()
    except OSError:
        return failures
    for m in re.finditer(r"The access point (.*?) could not start: (.*)", text):
        failures[m.group(1)] = m.group(2).strip()
    return failures


def plain_reason(port, reason, owners, ours):
    holders = [owners[i] for i in listeners().get(port, []) if owners.get(i) not in ours and i in owners]
    if holders:
        return "port %d is already in use by %s (pid %d)" % (port, program(holders[0]), holders[0])
    if "Address already in use" in reason or "Only one usage of each socket address" in reason:
        return "port %d is already in use by another program" % port
    if "access a socket in a way forbidden" in reason:
        return "not allowed to listen on port %d" % port
    return reason or "nothing listens on port %d" % port


def host_key_fingerprint():
    """The SFTP host key's fingerprint as ssh-keygen -l and sftp's first-connection question show it."""
    try:
        with open(os.path.join(FOLDER, "Certificates", SFTP_HOST_KEY), "rb") as f:
            key = f.read()
        public = subprocess.run(["ssh-keygen", "-y", "-f", "/dev/stdin"], input=key,
                                capture_output=True, check=True, timeout=30).stdout
        shown = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=public,
                               capture_output=True, check=True, timeout=30).stdout.decode().split()
    except (OSError, subprocess.SubprocessError):
        return None
    # "3072 SHA256:... no comment (RSA)"
    return "%s (%s %s)" % (shown[1], shown[-1].strip("()"), shown[0]) if len(shown) >= 3 else None


def report(service_pid, timeout):
    """Waits until each access point listens or failed, then says which can be reached."""
    names = {kind: "%s:%d" % (kind, port) for kind, port in PORTS.items()}
    deadline = time.time() + timeout
    while True:
        ours = descendants(service_pid)
        owners = socket_owners()
        listening = {kind for kind, port in PORTS.items()
                     if any(owners.get(i) in ours and owners.get(i) != service_pid for i in listeners().get(port, []))}
        failures = start_failures()
        done = all(kind in listening or names[kind] in failures for kind in PORTS)
        if done or time.time() > deadline or not os.path.exists("/proc/%d" % service_pid):
            break
        time.sleep(0.2)
    user, password = open(os.path.join(ROOT, "credentials.txt")).read().split()
    lines = {
        "Plain FTP": "  FTP            ftp://127.0.0.1:%d/",
        "Explicit FTPS": "  FTPS explicit  ftp://127.0.0.1:%d/ (AUTH TLS, self-signed certificate)",
        "HTTP": "  HTTP           http://127.0.0.1:%d/",
        "Secure FTP": "  Secure FTP     sftp -P %%d %s@127.0.0.1 (host key made at the first start)" % user,
        "Administrative": "  Administration http://127.0.0.1:%d/ (the XML interface of WexaFtpAdmin and scripts, not a web page)",
    }
    print("WexaFtp demo instance (data in %s)" % DATA)
    print("  user %s, password %s" % (user, password))
    for kind, port in PORTS.items():
        if kind in listening:
            print(lines[kind] % port)
            fingerprint = host_key_fingerprint() if kind == "Secure FTP" else None
            if fingerprint:
                print("                 host key %s" % fingerprint)
    if "Plain FTP" in listening:
        print("  e.g. curl -u %s:%s ftp://127.0.0.1:%d/hello.txt" % (user, password, PORTS["Plain FTP"]))
    failed = [kind for kind in PORTS if kind not in listening]
    for kind in failed:
        reason = failures.get(names[kind], "")
        if not reason and not os.path.exists("/proc/%d" % service_pid):
            reason = "the service ended"
        print("NOT SERVING: %s on port %d: %s" % (kind, PORTS[kind],
                                                 plain_reason(PORTS[kind], reason, owners, ours)))
    if failed:
        print("Other ports: WEXA_DEMO_PORTS=ftp,ftps,http,admin,sftp bash scripts/run "
              "(now %s); the instance's log: %s" % (",".join(str(p) for p in PORTS.values()),
                                                   os.path.join(FOLDER, "WexaFtpServer.log")))
    sys.stdout.flush()
    if not listening:
        return 1
    return 2 if failed else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--report":
        return report(int(sys.argv[2]), float(os.environ.get("WEXA_DEMO_WAIT", "60")))
    if not os.path.exists(os.path.join(ROOT, "credentials.txt")):
        create()
    else:
        follow_move()
        add_missing_access_points()
        if os.environ.get("WEXA_DEMO_PORTS"):
            set_ports()
    user, password = open(os.path.join(ROOT, "credentials.txt")).read().split()
    print("WexaFtp demo instance (data in %s)" % DATA)
    print("  user %s, password %s" % (user, password))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
