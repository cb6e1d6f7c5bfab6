#!/usr/bin/env python3
"""Holds many idle kept-alive connections open and reads the service's resident memory.

Usage: idle_connections.py HOST PORT COUNT PID

Opens COUNT connections, makes one lookup on each (so each is a kept-alive connection that has
served a request), waits a moment, then reads VmRSS of PID and counts the connections that the
service still keeps open; then closes them all and reads VmRSS again after two seconds (memory
given back after a mass close). Prints one line: "idle-result connections=... answered=...
open=... rss_before_kb=... rss_kb=... rss_closed_kb=...".
"""

import select
import socket
import sys
import time

REQUEST = b"GET /imovel/buscar/1 HTTP/1.1\r\nHost: bench\r\n\r\n"


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def read_answer(sock: socket.socket) -> int:
    """Reads one answer with a Content-Length body; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the answer's body")
        body += chunk
    return status


def still_open(sock: socket.socket) -> bool:
    """An idle connection that the peer closed reads as ready (end of stream)."""
    poller = select.poll()  # select() takes no descriptor past 1023
    poller.register(sock, select.POLLIN)
    return not poller.poll(0)


def main() -> None:
    host, port, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    before = rss_kb(pid)
    sockets = []
    answered = 0
    try:
        for _ in range(count):
            sock = socket.create_connection((host, port), timeout=10)
            sockets.append(sock)
            sock.sendall(REQUEST)
            if read_answer(sock) == 200:
                answered += 1
        time.sleep(2)
        rss = rss_kb(pid)
        open_count = sum(1 for sock in sockets if still_open(sock))
    finally:
        for sock in sockets:
            sock.close()
    time.sleep(2)
    closed = rss_kb(pid)
    print(f"idle-result connections={count} answered={answered} open={open_count} "
          f"rss_before_kb={before} rss_kb={rss} rss_closed_kb={closed}")


if __name__ == "__main__":
    main()
