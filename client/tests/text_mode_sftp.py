"""An SFTP server (version 4) that serves one text file and takes writes,
run by sshd as its "sftp" subsystem: python3 text_mode_sftp.py RECORD_FILE.
Every READ and WRITE is appended to RECORD_FILE as "READ offset length" or
"WRITE offset length", so that a test sees which offsets the client used.
"""
import struct
import sys

from sftp_wire import read_exact, send, string

CONTENT = b"".join(b"line %05d of the served text file\n" % i for i in range(1000))


def status(rid, code):
    return bytes([101]) + struct.pack(">II", rid, code) + string(b"") + string(b"en")


def attrs(size, folder=False):
    # SIZE, PERMISSIONS and MODIFYTIME, with the type byte of version 4
    return struct.pack(">IBQIQ", 1 | 4 | 0x20, 2 if folder else 1, size, 0o40755 if folder else 0o100644,
                       1500000000)


def main():
    log = open(sys.argv[1], "a", buffering=1)
    written = {}
    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        body = read_exact(length)
        kind, rest = body[0], body[1:]
        if kind == 1:  # INIT
            send(bytes([2]) + struct.pack(">I", 4))
            continue
        (rid,) = struct.unpack(">I", rest[:4])
        rest = rest[4:]
        (n,) = struct.unpack(">I", rest[:4]) if len(rest) >= 4 else (0,)
        arg, tail = rest[4:4 + n], rest[4 + n:]
        if kind == 3:  # OPEN
            handle = b"w" if arg.endswith(b".up") else b"r"
            if handle == b"w":
                written.clear()
            send(bytes([102]) + struct.pack(">I", rid) + string(handle))
        elif kind == 5:  # READ
            offset, count = struct.unpack(">QI", tail[:12])
            log.write("READ %d %d\n" % (offset, count))
            data = CONTENT[offset:offset + count]
            send(bytes([103]) + struct.pack(">I", rid) + string(data) if data else status(rid, 1))
        elif kind == 6:  # WRITE
            (offset,) = struct.unpack(">Q", tail[:8])
            (size,) = struct.unpack(">I", tail[8:12])
            log.write("WRITE %d %d\n" % (offset, size))
            send(status(rid, 0))
        elif kind in (7, 17):  # LSTAT, STAT
            if arg.endswith(b".up"):
                send(status(rid, 2))
            else:
                send(bytes([105]) + struct.pack(">I", rid) + attrs(len(CONTENT), not arg.endswith(b".txt")))
        elif kind == 8:  # FSTAT
            send(bytes([105]) + struct.pack(">I", rid) + attrs(len(CONTENT) if arg == b"r" else 0))
        elif kind == 16:  # REALPATH
            send(bytes([104]) + struct.pack(">II", rid, 1) + string(arg or b"/") + attrs(0, True))
        else:  # CLOSE, SETSTAT, FSETSTAT, MKDIR and the rest
            send(status(rid, 0))


main()
