#!/usr/bin/env python3
"""Many clients that ask for a long list and never read it, and the service's memory meanwhile.

Usage: unread_lists.py HOST PORT COUNT PID LIST_PATH PROBE_PATH

Opens COUNT connections and sends "GET LIST_PATH" on each without reading anything. While they
are held, another client asks PROBE_PATH on a connection of its own and times the answer.
The service's VmRSS is sampled every 50 ms (and its VmHWM, reset at the start when allowed);
once the resident memory has not grown for 3 s (at most 90 s) each held connection is peeked
at for what it got so far (200, 503 or nothing yet), then they all go away and the resident
memory is followed until it is under 64 MB (at least 3 s, at most 20 s). Prints one line:
"unread-result ..." (memory in kB, times in seconds).
"""

import socket
import sys
import threading
import time

FALLEN_KB = 64 * 1024


def status_field(pid: int, name: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name} line")


def reset_peak(pid: int) -> bool:
    """Writing 5 to clear_refs resets VmHWM to the current resident set (Linux 4.0 on)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Sampler(threading.Thread):
    """VmRSS every 50 ms: its peak, its last value, and when it last grew past the peak by more
    than growth_kb."""

    def __init__(self, pid: int, growth_kb: int = 0):
        super().__init__(daemon=True)
        self.pid = pid
        self.growth_kb = growth_kb
        self.peak_kb = 0
        self.last_kb = 0
        self.last_growth = time.monotonic()
        self.stopped = threading.Event()

    def run(self) -> None:
        while not self.stopped.is_set():
            rss = status_field(self.pid, "VmRSS")
            if rss > self.peak_kb + self.growth_kb:
                self.last_growth = time.monotonic()
            self.peak_kb = max(self.peak_kb, rss)
            self.last_kb = rss
            time.sleep(0.05)


def probe(host: str, port: int, path: str) -> tuple[str, float]:
    """Status of one request on a fresh connection and how long its answer's head took."""
    start = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=30) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    return "closed", time.monotonic() - start
                head += chunk
            return head.split()[1].decode(), time.monotonic() - start
    except OSError as e:
        return type(e).__name__, time.monotonic() - start


def peek_status(sock: socket.socket) -> str:
    try:
        head = sock.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "none"
    except OSError:
        return "error"
    parts = head.split()
    return parts[1].decode() if len(parts) > 1 else ("closed" if not head else "none")


def main() -> None:
    host, port, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    list_path, probe_path = sys.argv[5], sys.argv[6]
    rss_before = status_field(pid, "VmRSS")
    hwm_reset = reset_peak(pid)
    sampler = Sampler(pid)
    sampler.start()

    request = f"GET {list_path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive window, so that little of the answer leaves the service.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect((host, port))
        sock.sendall(request)
        sockets.append(sock)
    sent_at = time.monotonic()

    time.sleep(1)
    probe_status, probe_seconds = probe(host, port, probe_path)

    while time.monotonic() - sampler.last_growth < 3 and time.monotonic() - sent_at < 90:
        time.sleep(0.1)
    held_seconds = time.monotonic() - sent_at
    peak = max(sampler.peak_kb, status_field(pid, "VmHWM") if hwm_reset else 0)
    got = {}
    for sock in sockets:
        status = peek_status(sock)
        got[status] = got.get(status, 0) + 1
    rss_held = sampler.last_kb

    for sock in sockets:
        sock.close()
    closed_at = time.monotonic()
    while True:
        time.sleep(0.1)
        waited = time.monotonic() - closed_at
        if (waited >= 3 and sampler.last_kb < FALLEN_KB) or waited >= 20:
            break
    sampler.stopped.set()
    sampler.join()
    answers = ",".join(f"{status}:{n}" for status, n in sorted(got.items()))
    print(f"unread-result clients={count} path={list_path} rss_before_kb={rss_before} "
          f"peak_kb={peak} rss_held_kb={rss_held} held_s={held_seconds:.1f} answers={answers} "
          f"probe={probe_path} probe_status={probe_status} probe_s={probe_seconds:.2f} "
          f"rss_after_kb={sampler.last_kb} after_s={waited:.1f}")


if __name__ == "__main__":
    main()
