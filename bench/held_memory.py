#!/usr/bin/env python3
"""Memory that clients can make the service hold: stalled request bodies, and unread /docs pages.

Usage: held_memory.py bodies HOST PORT PID COUNT [BODY_BYTES]
       held_memory.py docs HOST ADMIN_PORT PID COUNT

bodies: opens COUNT connections; each sends the head of a POST /condominio/cadastrar declaring
BODY_BYTES (default 1048000) and all of its body but the last byte, then stalls. docs: opens COUNT
connections to the admin listener that ask for /docs and never read. Meanwhile the service's
VmRSS is sampled every 50 ms; once it has not grown for 3 s (at most 60 s), a probe (GET /nada
on PORT for bodies, GET /healthz on ADMIN_PORT for docs) is timed five times, each held
connection is peeked at for what it got (503, 200, nothing yet or closed), and all are closed.
Prints one line: "held-result ..." (memory in kB, probe times in ms).
"""

import resource
import socket
import sys
import time

from unread_lists import Sampler, peek_status, status_field


def probe_ms(host: str, port: int, path: str) -> str:
    start = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=30) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            head = sock.recv(64)
            status = head.split()[1].decode() if len(head.split()) > 1 else "closed"
    except OSError as e:
        status = type(e).__name__
    return f"{status}/{(time.monotonic() - start) * 1000:.1f}"


def open_held(host: str, port: int, count: int, first: bytes, rest: bytes) -> list:
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((host, port))
        sock.sendall(first)
        sockets.append(sock)
    for sock in sockets:  # the bodies' bytes after every head is in, so all grow together
        if rest:
            sock.setblocking(False)
            try:
                sock.send(rest)
            except OSError:
                pass
    return sockets


def main() -> None:
    case, host, port, pid, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rss_before = status_field(pid, "VmRSS")
    sampler = Sampler(pid, growth_kb=1024)
    sampler.start()
    if case == "bodies":
        length = int(sys.argv[6]) if len(sys.argv) > 6 else 1048000
        head = (f"POST /condominio/cadastrar HTTP/1.1\r\nHost: bench\r\n"
                f"Content-Length: {length}\r\n\r\n").encode()
        sockets = open_held(host, port, count, head, b" " * (length - 1))
        probe_path = "/nada"
    else:
        sockets = open_held(host, port, count, b"GET /docs HTTP/1.1\r\nHost: bench\r\n\r\n", b"")
        probe_path = "/healthz"
    sent_at = time.monotonic()
    while time.monotonic() - sampler.last_growth < 3 and time.monotonic() - sent_at < 60:
        time.sleep(0.1)
    probes = ",".join(probe_ms(host, port, probe_path) for _ in range(5))
    got = {}
    for sock in sockets:
        status = peek_status(sock)
        got[status] = got.get(status, 0) + 1
    rss_held = sampler.last_kb
    for sock in sockets:
        sock.close()
    time.sleep(3)
    sampler.stopped.set()
    sampler.join()
    answers = ",".join(f"{status}:{n}" for status, n in sorted(got.items()))
    print(f"held-result case={case} clients={count} rss_before_kb={rss_before} "
          f"peak_kb={sampler.peak_kb} rss_held_kb={rss_held} answers={answers} "
          f"probe={probe_path} probes_ms={probes} rss_after_kb={sampler.last_kb}")


if __name__ == "__main__":
    main()
