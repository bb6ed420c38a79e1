"""The framing both scripted SFTP servers of these tests speak on the
standard streams sshd gives a subsystem."""
import struct
import sys


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(body):
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
    sys.stdout.buffer.flush()


def string(b):
    return struct.pack(">I", len(b)) + b
