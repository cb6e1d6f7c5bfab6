#!/usr/bin/env python3
"""The clients of bench/overload.sh: many connections at once on plain asyncio sockets.

  overload.py lock HOST PORT HELD LOCK_SECONDS OTHERS DELAY_MS LABEL PSQL [ARG ...]
      PSQL (with its arguments) opens a session that takes LOCK TABLE clientes IN ACCESS
      EXCLUSIVE MODE in an open transaction. Once it holds it, HELD clients loop on
      GET /cliente/listar and OTHERS clients loop over the routes that do not touch clientes
      (DELAY_MS apart), until LOCK_SECONDS later the session commits. Then every held client
      waits for the answer to the request it has in flight (at most 60 s more) and stops.
  overload.py logins HOST PORT PID LOGINS SECONDS CPF PASSWORD
      LOGINS clients loop on POST /Login with that employee's right password while 4 clients look
      property 1 up, 10 ms apart, for SECONDS; the requests still unanswered then are dropped.
      PID is the service's, for its CPU time.
  overload.py frozen HOST PORT ADMIN_PORT POSTMASTER SECONDS
      Probes /healthz, /readyz and /metrics of the admin listener (a fresh connection each, as a
      balancer does, 20 ms apart) while 4 clients look property 1 up: 2 s as they are, SECONDS
      with the PostgreSQL server (the postmaster and its children) stopped by SIGSTOP, then 2 s
      after SIGCONT. The server is sent SIGCONT whatever happens.

Each prints result lines "<kind> key=value ..." (times in ms unless named _s) for
bench/report.py. A request that got no answer has the status "error" (connection refused,
reset or closed) or "timeout".
"""

import asyncio
import os
import signal
import sys
import time

REQUEST_TIMEOUT_S = 60.0
LOOKUP = ("GET", "/imovel/buscar/1", None)

# Routes that read or write no client: the lock on clientes must not hold them up.
CONDOMINIUM = (b'{"nome":"Carga Condominio","quantidade_imoveis":1,"aminidades":"nenhuma",'
               b'"taxa":1.5,"ano_construcao":2000,"status":"ativo","rua":"Rua Carga",'
               b'"numero":1,"cidade":"Carga","estado":"SP","cep":"00000-000"}')
# In no condominium: the property list joins each property to its condominium, so it keeps the
# seeded size however many are registered.
PROPERTY = (b'{"tipo":"carga","preco":1,"area_total":1,"estado":"novo","num_quartos":1,'
            b'"num_banheiros":1,"id_condominio":0}')
OTHER_ROUTES = [
    LOOKUP,
    ("GET", "/condominio/listar", None),
    ("GET", "/imovel/listar", None),
    ("GET", "/funcionario/todos", None),
    ("POST", "/condominio/cadastrar", CONDOMINIUM),
    ("POST", "/imovel/cadastrar", PROPERTY),
]


class Closed(Exception):
    pass


async def read_body(reader: asyncio.StreamReader, headers: dict) -> None:
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                return
    else:
        await reader.readexactly(int(headers.get("content-length", "0")))


class Client:
    """One kept-alive connection, opened again after the service closes it."""

    def __init__(self, host: str, port: int):
        self.host, self.port = host, port
        self.reader = self.writer = None

    def close(self) -> None:
        if self.writer:
            self.writer.close()
        self.reader = self.writer = None

    async def exchange(self, method: str, path: str, body) -> str:
        if not self.writer:
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
        head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.writer.write(head.encode() + b"\r\n" + (body or b""))
        await self.writer.drain()
        try:
            lines = (await self.reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        except asyncio.IncompleteReadError as e:
            raise Closed() from e
        status = lines[0].split()[1]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        await read_body(self.reader, headers)
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status

    async def request(self, method: str, path: str, body=None,
                      timeout: float = REQUEST_TIMEOUT_S) -> tuple[str, float, float]:
        """(status, start, end) on the monotonic clock."""
        start = time.monotonic()
        try:
            status = await asyncio.wait_for(self.exchange(method, path, body), timeout)
        except asyncio.TimeoutError:
            status = "timeout"
            self.close()
        except (OSError, Closed, asyncio.IncompleteReadError, ValueError, IndexError):
            status = "error"
            self.close()
        return status, start, time.monotonic()


async def one_shot(host: str, port: int, path: str, timeout: float) -> tuple[str, float, float]:
    """A request on a connection of its own, closed after the answer."""
    client = Client(host, port)
    try:
        return await client.request("GET", path, timeout=timeout)
    finally:
        client.close()


class Log:
    """Every request: (name, status, start, end)."""

    def __init__(self):
        self.entries = []

    def add(self, name: str, answer: tuple[str, float, float]) -> None:
        self.entries.append((name, *answer))


def percentile(sorted_values: list, share: float) -> float:
    """Nearest rank."""
    if not sorted_values:
        return 0.0
    rank = max(1, -(-len(sorted_values) * share // 100))
    return sorted_values[int(rank) - 1]


def counts(statuses) -> str:
    tally = {}
    for status in statuses:
        tally[status] = tally.get(status, 0) + 1
    return ",".join(f"{s}:{n}" for s, n in sorted(tally.items())) or "none"


def summary(entries) -> str:
    """requests, non-200 answers (failures), statuses and latency of (name, status, start, end)."""
    ms = sorted((end - start) * 1000 for _, _, start, end in entries)
    failures = sum(1 for _, status, _, _ in entries if status != "200")
    return (f"requests={len(entries)} non200={failures} statuses={counts(e[1] for e in entries)} "
            f"p50_ms={percentile(ms, 50):.1f} p99_ms={percentile(ms, 99):.1f} "
            f"max_ms={(ms[-1] if ms else 0):.1f}")


async def loop_on(client: Client, log: Log, routes: list, stop: asyncio.Event,
                  delay_s: float, first: int = 0) -> None:
    turn = first
    try:
        while not stop.is_set():
            method, path, body = routes[turn % len(routes)]
            turn += 1
            answer = await client.request(method, path, body)
            log.add(f"{method} {path}", answer)
            if answer[0] in ("error", "timeout"):
                await asyncio.sleep(0.05)
            elif delay_s:
                await asyncio.sleep(delay_s)
    finally:
        client.close()


def service_cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- A locked table ----

async def psql_line(psql, text: str, expect: str) -> None:
    psql.stdin.write(text.encode())
    await psql.stdin.drain()
    while True:
        line = await psql.stdout.readline()
        if not line:
            raise RuntimeError(f"psql ended before printing {expect!r}")
        if line.decode().strip() == expect:
            return


async def lock(host, port, held, lock_seconds, others, delay_ms, label, psql_command):
    psql = await asyncio.create_subprocess_exec(
        *psql_command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    await psql_line(psql, "BEGIN;\nLOCK TABLE clientes IN ACCESS EXCLUSIVE MODE;\n"
                          "\\echo locked\n", "locked")
    locked_at = time.monotonic()
    stop_held, stop_others = asyncio.Event(), asyncio.Event()
    held_log, other_log = Log(), Log()
    held_tasks = [asyncio.create_task(loop_on(Client(host, port), held_log,
                                              [("GET", "/cliente/listar", None)], stop_held, 0))
                  for _ in range(held)]
    other_tasks = [asyncio.create_task(loop_on(Client(host, port), other_log, OTHER_ROUTES,
                                               stop_others, delay_ms / 1000, first=i))
                   for i in range(others)]
    await asyncio.sleep(lock_seconds)
    stop_others.set()
    stop_held.set()
    released_at = time.monotonic()
    await psql_line(psql, "COMMIT;\n\\echo committed\n", "committed")
    psql.stdin.close()
    await psql.wait()
    done, pending = await asyncio.wait(held_tasks, timeout=REQUEST_TIMEOUT_S + 5)
    for task in pending:
        task.cancel()
    await asyncio.gather(*other_tasks, return_exceptions=True)

    # The answers to the requests that were held when the lock ended.
    last = [e for e in held_log.entries if e[3] >= released_at]
    last_after = max((e[3] for e in last), default=released_at) - released_at
    during = [e for e in other_log.entries if locked_at <= e[2] < released_at]
    print(f"lock-result label={label} held={held} others={others} delay_ms={delay_ms} "
          f"lock_s={released_at - locked_at:.1f} held_requests={len(held_log.entries)} "
          f"held_statuses={counts(e[1] for e in held_log.entries)} "
          f"held_at_release={len(last)} final_statuses={counts(e[1] for e in last)} "
          f"unanswered={len(pending)} last_answer_after_s={last_after:.2f}")
    print(f"lock-route label={label} route=all {summary(during)}")
    for method, path, _ in OTHER_ROUTES:
        name = f"{method} {path}"
        print(f"lock-route label={label} route={method}:{path} "
              f"{summary([e for e in during if e[0] == name])}")


# ---- Logins and lookups ----

async def logins(host, port, pid, login_clients, seconds, cpf, password):
    body = f'{{"cpf":"{cpf}","password":"{password}"}}'.encode()
    stop = asyncio.Event()
    login_log, lookup_log = Log(), Log()
    cpu_before, started = service_cpu_s(pid), time.monotonic()
    tasks = [asyncio.create_task(loop_on(Client(host, port), login_log,
                                         [("POST", "/Login", body)], stop, 0))
             for _ in range(login_clients)]
    tasks += [asyncio.create_task(loop_on(Client(host, port), lookup_log, [LOOKUP], stop, 0.01))
              for _ in range(4)]
    await asyncio.sleep(seconds)
    stop.set()
    ended, cpu_after = time.monotonic(), service_cpu_s(pid)
    # Logins still in line would take seconds more: they are dropped, not waited for.
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    window = ended - started
    ok = sum(1 for e in login_log.entries if e[1] == "200")
    print(f"logins-result clients={login_clients} seconds={window:.1f} "
          f"logins_per_s={ok / window:.1f} service_cpu_s={cpu_after - cpu_before:.1f} "
          f"cores_used={(cpu_after - cpu_before) / window:.2f} cores={os.cpu_count()} "
          f"{summary(login_log.entries)}")
    print(f"lookups-result label=during-logins {summary(lookup_log.entries)}")


# ---- A frozen database server ----

def children(pid: int) -> list:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


def send(pids: list, sig: int) -> None:
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


async def probe_loop(host, port, path, log: Log, stop: asyncio.Event) -> None:
    while not stop.is_set():
        log.add(path, await one_shot(host, port, path, REQUEST_TIMEOUT_S))
        await asyncio.sleep(0.02)


async def frozen(host, port, admin_port, postmaster, seconds):
    stop = asyncio.Event()
    log, lookups = Log(), Log()
    paths = ("/healthz", "/readyz", "/metrics")
    tasks = [asyncio.create_task(probe_loop(host, admin_port, p, log, stop)) for p in paths]
    tasks += [asyncio.create_task(loop_on(Client(host, port), lookups, [LOOKUP], stop, 0.01))
              for _ in range(4)]
    await asyncio.sleep(2)
    # The postmaster first, so that it starts no process that would escape the stop.
    pids = [postmaster] + children(postmaster)
    send(pids, signal.SIGSTOP)
    stopped_at = time.monotonic()
    try:
        await asyncio.sleep(seconds)
    finally:
        send(pids[1:] + pids[:1], signal.SIGCONT)
    resumed_at = time.monotonic()
    await asyncio.sleep(2)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"frozen-result seconds={resumed_at - stopped_at:.1f} processes={len(pids)}")
    for path in paths:
        during = [e for e in log.entries if e[0] == path and e[2] < resumed_at and
                  e[3] > stopped_at]
        whole = [e for e in log.entries if e[0] == path]
        print(f"probe-result path={path} window=frozen {summary(during)}")
        print(f"probe-result path={path} window=whole {summary(whole)}")
    during = [e for e in lookups.entries if e[2] < resumed_at and e[3] > stopped_at]
    print(f"lookups-result label=frozen {summary(during)}")
    after = [e for e in lookups.entries if e[2] >= resumed_at]
    print(f"lookups-result label=after-frozen {summary(after)}")


def main() -> None:
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "lock":
        host, port, held, lock_s, others, delay_ms, label, *psql = args
        asyncio.run(lock(host, int(port), int(held), float(lock_s), int(others), int(delay_ms),
                         label, psql))
    elif mode == "logins":
        host, port, pid, clients, seconds, cpf, password = args
        asyncio.run(logins(host, int(port), int(pid), int(clients), float(seconds), cpf,
                           password))
    elif mode == "frozen":
        host, port, admin_port, postmaster, seconds = args
        asyncio.run(frozen(host, int(port), int(admin_port), int(postmaster), float(seconds)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
