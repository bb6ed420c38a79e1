"""Pieces of the loopback HTTP proxies that window tests put between the
administrator and a real instance."""
import socket


def pipe(source, sink):
    """Copies source to sink until source ends, then ends sink's sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def read_request(client, buffer):
    """The next request of client after what buffer holds already: (head,
    body, what follows it), or None when the client ended first."""
    while b"\r\n\r\n" not in buffer:
        data = client.recv(65536)
        if not data:
            return None
        buffer += data
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(buffer) < length:
        data = client.recv(65536)
        if not data:
            return None
        buffer += data
    return head, buffer[:length], buffer[length:]
