"""An SFTP server that misbehaves on purpose, run by sshd as its "sftp"
subsystem: python3 scripted_sftp_peer.py MODE RECORD_FILE.

It answers INIT with VERSION 3 (or 5 in mode "version-5"), then answers the
first request as MODE says and every later one with STATUS OK. What it
receives is appended to RECORD_FILE, one packet type and id per line.
"""
import struct
import sys
import time


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def read_packet():
    (length,) = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    return body[0], body[1:]


def send(body):
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
    sys.stdout.buffer.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(req_id, code):
    return bytes([101]) + struct.pack(">II", req_id, code) + string(b"") + string(b"")


def main():
    mode, record = sys.argv[1], sys.argv[2]
    log = open(record, "a", buffering=1)
    ptype, _ = read_packet()
    log.write("init %d\n" % ptype)
    send(bytes([2]) + struct.pack(">I", 5 if mode == "version-5" else 3))
    first = True
    while True:
        ptype, rest = read_packet()
        req_id = struct.unpack(">I", rest[:4])[0]
        log.write("%d %d %s\n" % (ptype, req_id, rest[4:].hex()))
        if not first:
            send(status(req_id, 0))
            continue
        first = False
        if mode == "oversized":
            sys.stdout.buffer.write(struct.pack(">I", 262145) + b"\x65" * 64)
            sys.stdout.buffer.flush()
        elif mode == "attrs-for-open":
            send(bytes([105]) + struct.pack(">II", req_id, 0))
        elif mode == "unknown-id":
            send(status(req_id + 1000, 0))
        elif mode == "second-version":
            send(bytes([2]) + struct.pack(">I", 3))
        elif mode == "late-handle":
            time.sleep(1.0)
            send(bytes([102]) + struct.pack(">I", req_id) + string(b"LATE-HANDLE"))
        else:
            send(status(req_id, 0))


if __name__ == "__main__":
    main()
