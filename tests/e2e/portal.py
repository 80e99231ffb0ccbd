"""A stand-in for the portal's two hosts: a small HTTP/1.1 server on loopback,
TLS on port 443 and plain on port 80, whose answers each test sets per host and
address, and which records every request it gets. Also a CONNECT proxy."""

import fcntl
import gzip
import socket
import ssl
import struct
import termios
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Stream:
    """A body made on the fly, so that a large one is never held here: size
    bytes in all, the pieces that chunks() yields."""
    size: int
    chunks: object


@dataclass
class Reply:
    status: int = 200
    # Bytes, or a Stream (sent whole, as it comes).
    body: bytes = b""
    headers: list = field(default_factory=list)
    gzip: bool = False
    # Sends this many body bytes, then the connection breaks off (closed, or
    # reset where reset is set) although the head promised the whole body.
    cut_after: int | None = None
    reset: bool = False
    # Before breaking off, waits (5 s at most) until the client's system has
    # acknowledged every byte sent: a reset discards what is still unsent.
    delivered: bool = False
    # Sends this many body bytes, then goes silent until the test ends, or
    # until resume is set, when it sends the rest.
    stall_after: int | None = None
    resume: threading.Event | None = None
    # Sends this many bytes of the head, then breaks off (closed, or reset where
    # reset is set), or goes silent until the test ends where head_stall is set.
    head_cut_after: int | None = None
    head_stall: bool = False
    # Sends the body in pieces of this many bytes, pausing pace_seconds before
    # each: a slow server.
    pace_bytes: int | None = None
    pace_seconds: float = 0.0


@dataclass
class Request:
    host: str
    target: str
    headers: dict
    tls: bool
    raw_head: bytes


REASONS = {200: "OK", 300: "Multiple Choices", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0]


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers


class Portal:
    def __init__(self, context, address="127.0.0.1"):
        self.context = context
        self.routes = {}
        self.requests = []
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.listeners = []
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        for port, tls in ((443, True), (80, False)):
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, port))
            listener.listen(64)
            self.listeners.append(listener)
            threading.Thread(target=self._accept, args=(listener, tls), daemon=True).start()

    def reset(self, context):
        self.released.set()
        with self.lock:
            self.routes = {}
            self.requests = []
            self.context = context
        self.released = threading.Event()

    def route(self, host, target, reply):
        self.routes[(host, target)] = reply

    def requests_to(self, host):
        with self.lock:
            return [r for r in self.requests if r.host == host]

    def _accept(self, listener, tls):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self._serve, args=(conn, tls), daemon=True).start()

    def _serve(self, conn, tls):
        try:
            conn.settimeout(30)
            if tls:
                conn = self.context.wrap_socket(conn, server_side=True)
            while self._answer(conn, tls):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, conn, tls):
        head = read_head(conn)
        if head is None:
            return False
        _, target, headers = parse_head(head)
        host = headers.get("host", "")
        # Without the port; an IPv6 address keeps its brackets.
        host = host[:host.index("]") + 1] if host.startswith("[") else host.split(":")[0]
        with self.lock:
            self.requests.append(Request(host, target, headers, tls, head))
            reply = self.routes.get((host, target), Reply(404, b"not found"))
        body = gzip.compress(reply.body) if reply.gzip else reply.body
        size = body.size if isinstance(body, Stream) else len(body)
        lines = [f"HTTP/1.1 {reply.status} {REASONS.get(reply.status, 'Whatever')}",
                 f"Content-Length: {size}"]
        if reply.gzip:
            lines.append("Content-Encoding: gzip")
        lines += [f"{name}: {value}" for name, value in reply.headers]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if reply.head_cut_after is not None:
            conn.sendall(head[:reply.head_cut_after])
            if reply.delivered:
                wait_until_acknowledged(conn)
            if reply.head_stall:
                self.released.wait(300)
            elif reply.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        conn.sendall(head)
        if isinstance(body, Stream):
            for chunk in body.chunks():
                conn.sendall(chunk)
            return True
        if reply.pace_bytes is not None:
            for start in range(0, len(body), reply.pace_bytes):
                if self.released.wait(reply.pace_seconds):
                    return False
                conn.sendall(body[start:start + reply.pace_bytes])
            return True
        if reply.stall_after is not None:
            conn.sendall(body[:reply.stall_after])
            if reply.resume is None:
                self.released.wait(300)
                return False
            reply.resume.wait(300)
            conn.sendall(body[reply.stall_after:])
            return True
        if reply.cut_after is not None:
            conn.sendall(body[:reply.cut_after])
            if reply.delivered:
                wait_until_acknowledged(conn)
            if reply.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        conn.sendall(body)
        return True


def wait_until_acknowledged(conn, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        unacknowledged = fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4)
        if struct.unpack("i", unacknowledged)[0] == 0:
            return
        time.sleep(0.01)


class LoopbackListener:
    """A server on port of 127.0.0.1 that reads the head of each request on a
    thread of its own and hands it to _answer(client, method, target,
    headers); the connection is closed after."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, client):
        try:
            client.settimeout(30)
            head = read_head(client)
            if head is not None:
                self._answer(client, *parse_head(head))
        except OSError:
            pass
        finally:
            client.close()


class ConnectProxy(LoopbackListener):
    """An HTTP proxy that only tunnels (CONNECT), to loopback, and records the
    targets it was asked for."""

    def __init__(self, port):
        self.targets = []
        super().__init__(port)

    def _answer(self, client, method, target, _headers):
        self.targets.append(target)
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host not in ("www.bing.com", "cn.bing.com", "localhost"):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)


def pipe(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class RefusingProxy(LoopbackListener):
    """An HTTP proxy that answers every request with 407 Proxy Authentication
    Required, and records the Proxy-Authorization each one carried."""

    def __init__(self, port):
        self.authorizations = []
        super().__init__(port)

    def _answer(self, client, _method, _target, headers):
        self.authorizations.append(headers.get("proxy-authorization"))
        client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                       b"Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n")
