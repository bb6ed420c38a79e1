"""A hostile SFTP server (version 3) for the client tests, run by sshd as
its "sftp" subsystem: the listing of every folder holds names no folder may
hold ("../evil", "a/b", ".", "..", "", a name with a NUL) beside one real
file, "good.txt". Reads of any other file give "evil". Writes are refused;
a REMOVE ends the session at once, as a server that drops it.

With an argument it lists differently:
  endless  every READDIR answers 200 new names, never end of file;
  nested   every folder holds 1000 folders and one file, typed by their mode
           bits alone (empty long names), folders without end.
"""
import struct
import sys

from sftp_wire import read_exact, send, string

FILE, DIR = 0o100644, 0o040755


def attrs(mode, size=5):
    # SIZE, PERMISSIONS and ACMODTIME
    return struct.pack(">IQIII", 1 | 4 | 8, size, mode, 1500000000, 1500000000)


def status(rid, code):
    return bytes([101]) + struct.pack(">II", rid, code) + string(b"") + string(b"")


ENTRIES = [(b"good.txt", FILE), (b"../evil", FILE), (b"a/b", DIR), (b"a/c", FILE), (b".", DIR), (b"..", DIR),
           (b"", FILE), (b"nul\0name", FILE)]


MODE = sys.argv[1] if len(sys.argv) > 1 else ""


def listing(rid, entry):
    if MODE == "endless":
        start = entry.setdefault("next", 0)
        entry["next"] = start + 200
        out = bytes([104]) + struct.pack(">II", rid, 200)
        for i in range(start, start + 200):
            name = b"endless-%08d.txt" % i
            out += string(name) + string(b"-rw-r--r-- 1 u u 5 Jul 14 2017 " + name) + attrs(FILE)
        return out
    if entry["listed"]:
        return status(rid, 1)
    entry["listed"] = True
    if MODE == "nested":
        names = [(b"d%04d" % i, DIR) for i in range(1000)] + [(b"file.txt", FILE)]
        out = bytes([104]) + struct.pack(">II", rid, len(names))
        for name, mode in names:
            out += string(name) + string(b"") + attrs(mode)
        return out
    out = bytes([104]) + struct.pack(">II", rid, len(ENTRIES))
    for name, mode in ENTRIES:
        out += string(name) + string(b"-rw-r--r-- 1 u u 5 Jul 14 2017 " + name) + attrs(mode)
    return out


def main():
    handles = {}
    count = 0
    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        body = read_exact(length)
        kind, rest = body[0], body[1:]
        if kind == 1:
            send(bytes([2]) + struct.pack(">I", 3))
            continue
        (rid,) = struct.unpack(">I", rest[:4])
        rest = rest[4:]

        def arg():
            (n,) = struct.unpack(">I", rest[:4])
            return rest[4:4 + n], rest[4 + n:]

        if kind in (3, 11):  # OPEN, OPENDIR
            path, tail = arg()
            if kind == 3:
                (pflags,) = struct.unpack(">I", tail[:4])
                if pflags & 0x02:
                    send(status(rid, 3))
                    continue
            count += 1
            h = b"h%d" % count
            handles[h] = {"dir": kind == 11, "listed": False,
                          "data": b"good\n" if path.endswith(b"good.txt") else b"evil\n"}
            send(bytes([102]) + struct.pack(">I", rid) + string(h))
        elif kind == 12:  # READDIR
            h, _ = arg()
            entry = handles.get(h)
            send(status(rid, 4) if entry is None else listing(rid, entry))
        elif kind == 5:  # READ
            h, tail = arg()
            offset, n = struct.unpack(">QI", tail[:12])
            data = handles.get(h, {"data": b""})["data"][offset:offset + n]
            send(bytes([103]) + struct.pack(">I", rid) + string(data) if data else status(rid, 1))
        elif kind in (7, 8, 17):  # LSTAT, FSTAT, STAT
            key, _ = arg()
            is_dir = (kind == 8 and handles.get(key, {}).get("dir")) or (kind != 8 and not key.endswith(b".txt")
                                                                         and not key.endswith(b"evil"))
            send(bytes([105]) + struct.pack(">I", rid) + attrs(DIR if is_dir else FILE))
        elif kind == 16:  # REALPATH
            path, _ = arg()
            send(bytes([104]) + struct.pack(">II", rid, 1) + string(path or b"/") + string(b"") + attrs(DIR))
        elif kind == 13:  # REMOVE
            sys.exit(0)
        elif kind == 4:  # CLOSE
            h, _ = arg()
            handles.pop(h, None)
            send(status(rid, 0))
        else:
            send(status(rid, 8))


main()
