#!/usr/bin/env python3
"""Turns the benchmark's result lines into figures.

  report.py micro CORES PASSWORD_JSON ROW_JSON JSON_JSON
      Reads Google Benchmark JSON output; prints "bcrypt-result ..." and "micro-result ..." lines.
  report.py table RESULTS
      Reads the result lines ("<kind> key=value ...") and prints the tables, in Markdown.
  report.py soak RESULTS WARM_SECONDS
      Totals of a soak run and its resident-memory samples, in Markdown.
  report.py memory RESULTS
      The memory targets of bench/memory.sh (unread lists, idle connections, a list that grew
      between two requests), in Markdown.
  report.py lists RESULTS
      The list targets of bench/lists.sh (compressed bytes, a filtered page against the lookup,
      a 304 beside the full answer), in Markdown.
  report.py overload RESULTS
      The overload targets of bench/overload.sh (a locked table, logins, clients that do not
      read, a stopped database server), in Markdown.
"""

import json
import sys

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

WORKLOADS = [
    ("lookup", "lookup of a random property"),
    ("client_list", "list of 100 clients"),
    ("property_list", "list of 1000 joined properties"),
    ("client_registration", "client registration (bcrypt)"),
    ("login", "employee login (bcrypt)"),
]

# Workload -> (reference kind, reference key, share of the reference that is the target).
TARGETS = {
    "lookup": ("pgbench", "lookup", 0.60),
    "client_list": ("pgbench", "client_list", 0.50),
    "property_list": ("pgbench", "property_list", 0.50),
    "client_registration": ("bcrypt", "hash_ceiling", 0.90),
    "login": ("bcrypt", "verify_ceiling", 0.90),
}

LOOKUP_P99_MS = 5.0
BCRYPT_LOAD_EXTRA_P99_MS = 5.0  # "a few ms above normal"
IDLE_RSS_LIMIT_KB = 64 * 1024
UNREAD_PEAK_LIMIT_KB = 400 * 1024
GROWN_PEAK_LIMIT_KB = 40 * 1024
PROBE_LIMIT_S = 5.0
RSS_GROWTH_TOLERANCE_KB = 1024


def benchmarks(path):
    with open(path) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


def ms_of(bench):
    # CPU time: what one call costs a core, whatever else the machine is running.
    return bench["cpu_time"] * TO_MS[bench["time_unit"]]


def on_every_core(pw, name):
    # The run with one thread per core: its rate counts the calls of all of them.
    return next(b for n, b in pw.items() if n.startswith(name + "/") and "threads:" in n)


def micro(cores, password_json, row_json, json_json):
    pw = benchmarks(password_json)
    hash_ms = ms_of(pw["BM_GerarHashSenha"])
    verify_ms = ms_of(pw["BM_VerificarSenha"])
    # The ceiling is measured as the service hashes: one on every core at once. Cores that
    # share hardware (or a host) do less together than each does alone.
    hash_ceiling = on_every_core(pw, "BM_GerarHashSenha")["items_per_second"]
    verify_ceiling = on_every_core(pw, "BM_VerificarSenha")["items_per_second"]
    print(f"bcrypt-result cores={cores} hash_ms={hash_ms:.2f} verify_ms={verify_ms:.2f} "
          f"alone_hash_ceiling={int(cores) * 1000 / hash_ms:.1f} "
          f"hash_ceiling={hash_ceiling:.1f} verify_ceiling={verify_ceiling:.1f}")
    for path in (row_json, json_json):
        for name, b in benchmarks(path).items():
            label = b.get("label", "")
            suffix = f" label={label}" if label else ""
            print(f"micro-result name={name} ns={ms_of(b) * 1e6:.1f}{suffix}")


def parse(path):
    lines = []
    with open(path) as f:
        for raw in f:
            if raw.startswith("#") or not raw.strip():
                continue
            kind, *pairs = raw.split()
            fields = dict(p.split("=", 1) for p in pairs if "=" in p)
            lines.append((kind, fields))
    return lines


def one(lines, kind, **match):
    for k, fields in lines:
        if k == kind and all(fields.get(key) == value for key, value in match.items()):
            return fields
    return None


def verdict(ok, detail):
    return f"**met** ({detail})" if ok else f"**missed** ({detail})"


def fmt_rps(fields):
    return f"{float(fields['rps']):,.0f}" if fields else "-"


def others(lines, label):
    """The share of the machine's CPU that other work took during a run."""
    cpu = one(lines, "cpu-result", label=label)
    return f"{cpu['others_pct']} %" if cpu else "-"


def workload_table(lines):
    bcrypt = one(lines, "bcrypt-result")
    print("| Workload | req/s (pool 16) | p50 ms | p99 ms | failures | req/s (pool 0) | "
          "p99 ms (pool 0) | failures (pool 0) | pool 16 / pool 0 | reference req/s | "
          "target | result | CPU taken by other work |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---:|")
    for name, title in WORKLOADS:
        pooled = one(lines, "wrk-result", label=f"{name}/pool16")
        fresh = one(lines, "wrk-result", label=f"{name}/pool0")
        if not pooled:
            continue
        gain = (f"{float(pooled['rps']) / float(fresh['rps']):.1f}x"
                if fresh and float(fresh["rps"]) > 0 else "-")
        reference, target, result = "-", "-", "-"
        if name in TARGETS:
            kind, key, share = TARGETS[name]
            if kind == "pgbench":
                ref = one(lines, "pgbench-result", label=key)
                ref_rps = float(ref["tps"]) if ref else None
                what = "pgbench"
            else:
                ref_rps = float(bcrypt[key]) if bcrypt else None
                what = "bcrypt ceiling"
            if ref_rps:
                ratio = float(pooled["rps"]) / ref_rps
                reference = f"{ref_rps:,.0f} ({what})"
                target = f">= {share:.0%} of {what}"
                detail = f"{ratio:.0%}"
                cpu = one(lines, "cpu-result", label=f"{name}/pool16")
                if kind == "bcrypt" and cpu and 0 < int(cpu["others_pct"]) < 100:
                    # Hashing can only use the CPU that other work on the machine left over.
                    left = ratio / (1 - int(cpu["others_pct"]) / 100)
                    detail += f"; {left:.0%} of the ceiling scaled to the CPU other work left"
                result = verdict(ratio >= share, detail)
        print(f"| {title} | {fmt_rps(pooled)} | {pooled['p50_ms']} | {pooled['p99_ms']} | "
              f"{pooled['failures']} | {fmt_rps(fresh)} | {fresh['p99_ms'] if fresh else '-'} | "
              f"{fresh['failures'] if fresh else '-'} | {gain} | {reference} | {target} | {result} | "
              f"{others(lines, f'{name}/pool16')} |")


def other_targets(lines):
    print("| Check | Figure | Target | Result |")
    print("|---|---|---|---|")
    lookup = one(lines, "wrk-result", label="lookup/pool16")
    if lookup:
        p99 = float(lookup["p99_ms"])
        print(f"| lookup p99 at 16 connections | {p99:.2f} ms | < {LOOKUP_P99_MS:g} ms | "
              f"{verdict(p99 < LOOKUP_P99_MS, f'{p99 - LOOKUP_P99_MS:+.2f} ms')} |")
    alone = one(lines, "wrk-result", label="lookup-light/alone")
    loaded = one(lines, "wrk-result", label="lookup-light/bcrypt-load")
    load = one(lines, "wrk-result", label="client_registration/bcrypt-load")
    if alone and loaded:
        extra = float(loaded["p99_ms"]) - float(alone["p99_ms"])
        load_text = f", registrations {fmt_rps(load)} req/s" if load else ""
        print(f"| lookup p99 at light load (4 connections, 10 ms apart), alone vs during 16 "
              f"connections of registrations | {alone['p99_ms']} ms alone, {loaded['p99_ms']} ms "
              f"during the load (p50 {alone['p50_ms']} vs {loaded['p50_ms']}{load_text}) | "
              f"<= {BCRYPT_LOAD_EXTRA_P99_MS:g} ms above alone | "
              f"{verdict(extra <= BCRYPT_LOAD_EXTRA_P99_MS, f'{extra:+.2f} ms')} |")
    idle = one(lines, "idle-result")
    if idle:
        print(idle_row(idle))
    longrun = one(lines, "longrun-result")
    longwrk = one(lines, "wrk-result", label="lookup/long-run")
    if longrun and longwrk:
        before, after = int(longrun["rss_before_kb"]), int(longrun["rss_after_kb"])
        print(f"| resident memory over a long run of {int(longwrk['requests']):,} lookups "
              f"({longwrk['failures']} failures) | {before / 1024:.1f} MB before, "
              f"{after / 1024:.1f} MB after | no growth (<= 1 MB) | "
              f"{verdict(after - before <= RSS_GROWTH_TOLERANCE_KB, f'{(after - before) / 1024:+.1f} MB')} |")
    fresh = one(lines, "rss-result", label="fresh")
    if fresh:
        print(f"| resident memory right after start | {int(fresh['rss_kb']) / 1024:.1f} MB | - | - |")


def reference_table(lines):
    bcrypt = one(lines, "bcrypt-result")
    print("| Reference | Figure |")
    print("|---|---|")
    for label, title in (("lookup", "lookup SQL"), ("client_list", "client list SQL"),
                         ("property_list", "property list SQL"),
                         ("lookup-extended", "lookup SQL")):
        ref = one(lines, "pgbench-result", label=label)
        if ref:
            print(f"| pgbench -M {ref['mode']}, 16 clients, -j 2: {title} | "
                  f"{float(ref['tps']):,.0f} req/s, {ref['latency_avg_ms']} ms average, "
                  f"{ref['failed']} failed; other work took {others(lines, 'pgbench/' + label)} "
                  f"of the CPU |")
    if bcrypt:
        print(f"| one bcrypt cost-10 hash / check | {bcrypt['hash_ms']} ms / {bcrypt['verify_ms']} ms "
              f"alone ({bcrypt['cores']} cores / hash time = "
              f"{float(bcrypt['alone_hash_ceiling']):.1f}/s); ceiling, one on each of the "
              f"{bcrypt['cores']} cores at once: {float(bcrypt['hash_ceiling']):.1f} "
              f"registrations/s, {float(bcrypt['verify_ceiling']):.1f} logins/s |")
    for k, fields in lines:
        if k == "micro-result" and fields["name"].startswith("BM_ReadFuncionarioRow"):
            print(f"| row conversion, {fields['name'].removeprefix('BM_')} | "
                  f"{float(fields['ns']):,.0f} ns |")


def cpu_table(lines):
    print("| Run | req/s | service µs/request | PostgreSQL µs/request | client µs/request | "
          "other work, % of CPU |")
    print("|---|---:|---:|---:|---:|---:|")
    runs = [(f"HTTP {name}, pool 16", f"{name}/pool16", "wrk-result", f"{name}/pool16")
            for name, _ in WORKLOADS]
    runs += [(f"pgbench {label}", f"pgbench/{label}", "pgbench-result", label)
             for label in ("lookup", "client_list", "lookup-extended")]
    for title, cpu_label, kind, label in runs:
        cpu = one(lines, "cpu-result", label=cpu_label)
        run = one(lines, kind, label=label)
        if not cpu or "service_ms" not in cpu or not run or not int(run.get("requests", 0)):
            continue
        n = int(run["requests"])
        rps = float(run["rps"]) if "rps" in run else float(run["tps"])
        per = {k: int(cpu[f"{k}_ms"]) * 1000 / n for k in ("service", "postgres", "client")}
        service = f"{per['service']:,.0f}" if kind == "wrk-result" else "-"
        print(f"| {title} | {rps:,.0f} | {service} | {per['postgres']:,.0f} | "
              f"{per['client']:,.0f} | {cpu['others_pct']} |")


# Workload -> how many times the peer's req/s the service is to reach.
PEER_TARGETS = {"lookup": 2.5}


def peer_table(lines):
    print("| Workload | service req/s | peer req/s | service / peer | service / pgbench | "
          "target | result | CPU taken by other work (service / peer) |")
    print("|---|---:|---:|---:|---:|---|---|---:|")
    for name, title in WORKLOADS:
        ours = one(lines, "wrk-result", label=f"{name}/pool16")
        peer = one(lines, "wrk-result", label=f"peer/{name}")
        if not ours or not peer:
            continue
        ratio = float(ours["rps"]) / float(peer["rps"]) if float(peer["rps"]) > 0 else 0
        ref = one(lines, "pgbench-result", label=name)
        versus_pgbench = f"{float(ours['rps']) / float(ref['tps']):.2f}" if ref else "-"
        target, result = "-", "-"
        if name in PEER_TARGETS:
            target = f">= {PEER_TARGETS[name]:.1f}x the peer"
            result = verdict(ratio >= PEER_TARGETS[name], f"{ratio:.2f}x")
        print(f"| {title} | {fmt_rps(ours)} | {fmt_rps(peer)} | {ratio:.2f} | {versus_pgbench} | "
              f"{target} | {result} | {others(lines, f'{name}/pool16')} / "
              f"{others(lines, f'peer/{name}')} |")


def idle_row(idle):
    rss = int(idle["rss_kb"])
    return (f"| resident memory with {idle['connections']} idle kept-alive connections "
            f"({idle['open']} still open, {idle['answered']} answered 200) | "
            f"{rss / 1024:.1f} MB (was {int(idle['rss_before_kb']) / 1024:.1f} MB) | < 64 MB | "
            f"{verdict(rss < IDLE_RSS_LIMIT_KB and idle['open'] == idle['connections'], f'{(rss - IDLE_RSS_LIMIT_KB) / 1024:+.1f} MB')} |"
            + closed_row(idle))


def closed_row(idle):
    if "rss_closed_kb" not in idle:
        return ""
    closed = int(idle["rss_closed_kb"]) / 1024
    held = int(idle["rss_kb"]) / 1024
    return (f"\n| resident memory 2 s after those {idle['connections']} connections closed | "
            f"{closed:.1f} MB (from {held:.1f} MB) | given back (below the held figure) | "
            f"{verdict(closed < held, f'{closed - held:+.1f} MB')} |")


def answer_kind(status):
    return {"200": "answered 200", "503": "answered 503 busy"}.get(status, status)


def grown_row(grown):
    # The kernel's high-water mark, when it could be reset, also holds a peak between samples.
    hwm = int(grown["hwm_kb"]) if grown["hwm_kb"].isdigit() else 0
    peak = max(int(grown["peak_kb"]), hwm)
    status, kind = grown["status"], answer_kind(grown["status"])
    answered = status in ("200", "503")
    return (f"| peak resident memory, GET /imovel/listar once the property table grew from "
            f"empty (first list {answer_kind(grown['empty_status'])}) to "
            f"{int(grown['properties']):,} rows, MAX_PENDING_ANSWER_BYTES="
            f"{int(grown['limit']):,} | {peak / 1024:.1f} MB (was "
            f"{int(grown['rss_empty_kb']) / 1024:.1f} MB; {kind} after "
            f"{float(grown['seconds']):.2f} s, {int(grown['bytes']):,} bytes; "
            f"{grown['samples']} samples 20 ms apart) | <= 40 MB, answered 200 or 503 busy | "
            f"{verdict(peak <= GROWN_PEAK_LIMIT_KB and answered, f'{(peak - GROWN_PEAK_LIMIT_KB) / 1024:+.1f} MB' if answered else kind)} |")


def memory(path):
    lines = parse(path)
    with open(path) as f:
        for raw in f:
            if raw.startswith("#"):
                text = raw.rstrip().removeprefix("# ")
                print(text[:1].upper() + text[1:] + "  ")
    print()
    print("| Check | Figure | Target | Result |")
    print("|---|---|---|---|")
    unread = one(lines, "unread-result")
    if unread:
        peak, after = int(unread["peak_kb"]), int(unread["rss_after_kb"])
        answers = ", ".join(f"{n} {status}" for status, n in
                            (pair.split(":") for pair in unread["answers"].split(",")))
        print(f"| peak resident memory, {unread['clients']} clients asking for "
              f"{unread['path']} and never reading | {peak / 1024:.1f} MB (was "
              f"{int(unread['rss_before_kb']) / 1024:.1f} MB; after {unread['held_s']} s their "
              f"answers so far: {answers}) | < 400 MB | "
              f"{verdict(peak < UNREAD_PEAK_LIMIT_KB, f'{(peak - UNREAD_PEAK_LIMIT_KB) / 1024:+.1f} MB')} |")
        status, seconds = unread["probe_status"], float(unread["probe_s"])
        kind = answer_kind(status)
        print(f"| another client meanwhile, GET {unread['probe']} | {kind} after {seconds:.2f} s | "
              f"200 or 503 busy within {PROBE_LIMIT_S:g} s | "
              f"{verdict(status in ('200', '503') and seconds < PROBE_LIMIT_S, kind)} |")
        print(f"| resident memory once the {unread['clients']} went away | {after / 1024:.1f} MB "
              f"after {unread['after_s']} s | < 64 MB | "
              f"{verdict(after < IDLE_RSS_LIMIT_KB, f'{(after - IDLE_RSS_LIMIT_KB) / 1024:+.1f} MB')} |")
    idle = one(lines, "idle-result")
    if idle:
        print(idle_row(idle))
    grown = one(lines, "grown-result")
    if grown:
        print(grown_row(grown))
    fresh = one(lines, "rss-result", label="fresh")
    if fresh:
        print(f"| resident memory right after start | {int(fresh['rss_kb']) / 1024:.1f} MB | - | - |")


LOCK_OTHER_P99_MS = 500.0
LOGIN_LOOKUP_P99_MS = 100.0
UNREAD_PROBE_LIMIT_S = 2.0
HEALTHZ_MAX_MS = 50.0


def headers(path):
    with open(path) as f:
        for raw in f:
            if raw.startswith("#"):
                text = raw.rstrip().removeprefix("# ")
                print(text[:1].upper() + text[1:] + "  ")
    print()


def statuses(text):
    """"200:12,503:3" -> "12 × 200, 3 × 503"."""
    if text == "none":
        return "none"
    return ", ".join(f"{n} × {status}" for status, n in
                     (pair.split(":") for pair in text.split(",")))


def only_200(text):
    return text != "none" and all(pair.startswith("200:") for pair in text.split(","))


def latency(fields):
    return f"p50 {fields['p50_ms']} / p99 {fields['p99_ms']} / max {fields['max_ms']} ms"


def lock_rows(lines, label):
    lock = one(lines, "lock-result", label=label)
    if not lock:
        return
    other = one(lines, "lock-route", label=label, route="all")
    p99 = float(other["p99_ms"])
    failed = other["non200"]
    ok = int(other["requests"]) > 0 and failed == "0" and p99 < LOCK_OTHER_P99_MS
    print(f"| 1. clientes locked {lock['lock_s']} s, {lock['held']} clients held: "
          f"{lock['others']} clients on the other routes | {other['requests']} requests "
          f"({statuses(other['statuses'])}), {latency(other)} | all 200, p99 < "
          f"{LOCK_OTHER_P99_MS:g} ms | {verdict(ok, f'{failed} not 200, p99 {p99:g} ms')} |")
    answered = lock["unanswered"] == "0" and only_200(lock["final_statuses"])
    last = lock["last_answer_after_s"]
    service = one(lines, "service-result", label=label)
    alive = f"; service alive after: {service['alive']}" if service else ""
    print(f"| 1. the {lock['held']} held clients | {lock['held_at_release']} requests in flight "
          f"at the lock's end: {statuses(lock['final_statuses'])}, {lock['unanswered']} "
          f"unanswered, the last answered {lock['last_answer_after_s']} s after the lock ended "
          f"(all their answers: {statuses(lock['held_statuses'])}){alive} | all answered 200 "
          f"once the lock ends | {verdict(answered, f'last after {last} s')} |")


def lock_detail(lines, label):
    rows = [f for k, f in lines if k == "lock-route" and f["label"] == label]
    if not rows:
        return
    print(f"\n### {label}: the other routes during the lock\n")
    print("| Route | requests | not 200 | answers | p50 ms | p99 ms | max ms |")
    print("|---|---:|---:|---|---:|---:|---:|")
    for f in rows:
        print(f"| {f['route'].replace(':', ' ', 1)} | {f['requests']} | {f['non200']} | "
              f"{statuses(f['statuses'])} | {f['p50_ms']} | {f['p99_ms']} | {f['max_ms']} |")


def logins_rows(lines):
    logins = one(lines, "logins-result")
    lookups = one(lines, "lookups-result", label="during-logins")
    if not logins or not lookups:
        return
    p99 = float(lookups["p99_ms"])
    failed = lookups["non200"]
    ok = int(lookups["requests"]) > 0 and failed == "0" and p99 < LOGIN_LOOKUP_P99_MS
    print(f"| 2. lookups (4 clients, 10 ms apart) while {logins['clients']} clients log in | "
          f"{lookups['requests']} requests ({statuses(lookups['statuses'])}), "
          f"{latency(lookups)} | none fails, p99 < {LOGIN_LOOKUP_P99_MS:g} ms | "
          f"{verdict(ok, f'{failed} failed, p99 {p99:g} ms')} |")
    print(f"| 2. the logins meanwhile | {logins['logins_per_s']} logins/s over "
          f"{logins['seconds']} s ({statuses(logins['statuses'])}; {latency(logins)}); the "
          f"service used {logins['service_cpu_s']} s of CPU, {logins['cores_used']} of "
          f"{logins['cores']} cores | logins keep the cores busy | - |")


def unread_rows(lines):
    unread = one(lines, "unread-result")
    if not unread:
        return
    size = one(lines, "list-result")
    budget = one(lines, "budget-result")
    what = (f"{int(size['bytes']) / 1e6:.1f} MB list of {int(size['properties']):,} properties"
            if size else unread["path"])
    status, seconds = unread["probe_status"], float(unread["probe_s"])
    print(f"| 3. GET {unread['probe']} while {unread['clients']} clients ask for a {what} and "
          f"never read | {answer_kind(status)} after {seconds:.2f} s | 200 within "
          f"{UNREAD_PROBE_LIMIT_S:g} s | "
          f"{verdict(status == '200' and seconds < UNREAD_PROBE_LIMIT_S, f'{seconds:.2f} s')} |")
    if budget:
        peak, limit = int(unread["peak_kb"]) * 1024, int(budget["max_pending_answer_bytes"])
        before = int(unread["rss_before_kb"]) * 1024
        # The budget bounds the answers held, so it is met by what they add to the memory the
        # service held before these clients came.
        grown = peak - before
        print(f"| 3. the service's peak resident memory meanwhile | {peak / 2**20:.1f} MiB (was "
              f"{before / 2**20:.1f} MiB, so {grown / 2**20:+.1f} MiB; after "
              f"{unread['held_s']} s the "
              f"held answers so far: {statuses(unread['answers'])}) | growth under "
              f"MAX_PENDING_ANSWER_BYTES = {limit / 2**20:g} MiB | "
              f"{verdict(grown < limit, f'{(grown - limit) / 2**20:+.1f} MiB')} |")


def frozen_rows(lines):
    frozen = one(lines, "frozen-result")
    if not frozen:
        return
    health = one(lines, "probe-result", path="/healthz", window="frozen")
    whole = one(lines, "probe-result", path="/healthz", window="whole")
    worst = float(health["max_ms"])
    ok = int(health["requests"]) > 0 and health["non200"] == "0" and worst < HEALTHZ_MAX_MS
    print(f"| 4. /healthz while PostgreSQL is stopped (SIGSTOP, {frozen['seconds']} s, "
          f"{frozen['processes']} processes) | {health['requests']} probes during it "
          f"({statuses(health['statuses'])}), {latency(health)}; over the whole run (2 s before, "
          f"2 s after) {whole['requests']} probes ({statuses(whole['statuses'])}), "
          f"{latency(whole)} | all 200, max < {HEALTHZ_MAX_MS:g} ms during the stop | "
          f"{verdict(ok, f'max {worst:g} ms')} |")
    for path in ("/readyz", "/metrics"):
        probe = one(lines, "probe-result", path=path, window="frozen")
        if probe:
            print(f"| 4. {path} meanwhile | {probe['requests']} probes "
                  f"({statuses(probe['statuses'])}), {latency(probe)} | - | - |")
    for label, title in (("frozen", "during the stop"), ("after-frozen", "after SIGCONT")):
        look = one(lines, "lookups-result", label=label)
        if look:
            print(f"| 4. lookups (4 clients) {title} | {look['requests']} requests "
                  f"({statuses(look['statuses'])}), {latency(look)} | - | - |")


def overload_cpu(lines):
    print("| Case | seconds | service s | PostgreSQL s | client s | "
          "other work, % of the machine's CPU |")
    print("|---|---:|---:|---:|---:|---:|")
    cases = [f for k, f in lines if k == "cpu-result"]
    for f in cases:
        print(f"| {f['label']} | {int(f.get('wall_ms', 0)) / 1000:.1f} | "
              f"{int(f['service_ms']) / 1000:.1f} | {int(f['postgres_ms']) / 1000:.1f} | "
              f"{int(f['client_ms']) / 1000:.1f} | {f['others_pct']} |")
    wall = sum(int(f.get("wall_ms", 0)) for f in cases)
    if len(cases) > 1 and wall:
        share = sum(int(f["others_pct"]) * int(f["wall_ms"]) for f in cases) / wall
        print(f"| all cases | {wall / 1000:.1f} | "
              + " | ".join(f"{sum(int(f[k]) for f in cases) / 1000:.1f}"
                           for k in ("service_ms", "postgres_ms", "client_ms"))
              + f" | {share:.0f} |")


def overload(path):
    lines = parse(path)
    headers(path)
    print("| Target | Figure | Goal | Result |")
    print("|---|---|---|---|")
    for label in sorted({f["label"] for k, f in lines if k == "lock-result"},
                        key=lambda name: int(name.removeprefix("lock"))):
        lock_rows(lines, label)
    logins_rows(lines)
    unread_rows(lines)
    frozen_rows(lines)
    for label in sorted({f["label"] for k, f in lines if k == "lock-result"}):
        lock_detail(lines, label)
    print("\n### CPU time during each case\n")
    overload_cpu(lines)


def table(path):
    lines = parse(path)
    with open(path) as f:
        for raw in f:
            if raw.startswith("#"):
                text = raw.rstrip().removeprefix("# ")
                print(text[:1].upper() + text[1:] + "  ")
    print()
    print("### Workloads (16 connections)\n")
    workload_table(lines)
    print("\n### Against the peer (fastify + postgres.js, one process per core), same run\n")
    peer_table(lines)
    print("\n### Latency under bcrypt load and memory\n")
    other_targets(lines)
    print("\n### References\n")
    reference_table(lines)
    print("\n### Where the CPU goes\n")
    cpu_table(lines)


def soak(path, warm_seconds):
    lines = parse(path)
    runs = [f for k, f in lines if k == "wrk-result"]
    by_second = {int(f["second"]): int(f["rss_kb"]) for k, f in lines if k == "rss-sample"}
    samples = sorted(by_second.items())
    total = sum(int(r["requests"]) for r in runs)
    failures = sum(int(r["failures"]) for r in runs)
    print("| Workload | requests | req/s | p50 ms | p99 ms | failures |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in runs:
        name, _, connections = r["label"].removeprefix("soak/").partition(":")
        print(f"| {name} ({connections} connections) | {int(r['requests']):,} | "
              f"{float(r['rps']):,.0f} | {r['p50_ms']} | {r['p99_ms']} | {r['failures']} |")
    print(f"| **all** | **{total:,}** | | | | **{failures}** |")
    cpu = one(lines, "cpu-result", label="soak")
    if cpu:
        print(f"\nCPU time: service {int(cpu['service_ms']) / 1000:.0f} s, PostgreSQL "
              f"{int(cpu['postgres_ms']) / 1000:.0f} s, wrk {int(cpu['client_ms']) / 1000:.0f} s; "
              f"other work on the machine took {cpu['others_pct']} % of its CPU.")
    warm = [kb for second, kb in samples if second <= int(warm_seconds)]
    after = [kb for second, kb in samples if second > int(warm_seconds)]
    print()
    if warm and after:
        growth = after[-1] - warm[-1]
        print(f"Resident memory: {warm[-1] / 1024:.1f} MB at the end of the warm-up "
              f"({warm_seconds} s); afterwards min {min(after) / 1024:.1f} MB, "
              f"max {max(after) / 1024:.1f} MB, last {after[-1] / 1024:.1f} MB.\n")
        print(f"- failed requests: {failures}, target zero: "
              f"{'**met**' if failures == 0 else '**missed**'}")
        print(f"- memory growth after the warm-up: {growth / 1024:+.1f} MB, target none "
              f"(<= 1 MB): {'**met**' if growth <= RSS_GROWTH_TOLERANCE_KB else '**missed**'}")
    print()
    print("RSS samples (second: MB): " +
          ", ".join(f"{second}: {kb / 1024:.1f}" for second, kb in samples))


LISTS_COMPRESSED_SHARE = 0.15
LISTS_PAGE_VS_LOOKUP = 0.8


def lists(path):
    """bench/lists.sh: compressed bytes, a filtered page against the lookup, and the 304."""
    lines = parse(path)
    size = one(lines, "bytes-result")
    runs = {label: one(lines, "wrk-result", label=label)
            for label in ("lookup", "filtered-page", "list-plain", "list-gzip", "list-zstd",
                          "list-304")}
    print("| Check | Figure | Target | Result |")
    print("|---|---|---|---|")
    if size:
        plain = int(size["plain"])
        for coding in ("gzip", "zstd"):
            share = int(size[coding]) / plain
            run = runs[f"list-{coding}"]
            per = (f", {run['p50_ms']} ms per answer (p50, {fmt_rps(run)} req/s)" if run
                   else "")
            print(f"| the 20,000-property list, {coding} | {int(size[coding]):,} of {plain:,} bytes "
                  f"({share:.1%}){per} | <= 15 % of its bytes | "
                  f"{verdict(share <= LISTS_COMPRESSED_SHARE, f'{share:.1%}')} |")
    page, lookup = runs["filtered-page"], runs["lookup"]
    if page and lookup:
        ratio = float(page["rps"]) / float(lookup["rps"])
        print(f"| 20-row filtered page vs lookup | {fmt_rps(page)} vs {fmt_rps(lookup)} req/s "
              f"(p99 {page['p99_ms']} vs {lookup['p99_ms']} ms) | >= 0.8 of the lookup's rate | "
              f"{verdict(ratio >= LISTS_PAGE_VS_LOOKUP, f'{ratio:.2f}')} |")
    full, unchanged = runs["list-plain"], runs["list-304"]
    if full and unchanged:
        print(f"| 304 vs full answer | {fmt_rps(unchanged)} vs {fmt_rps(full)} req/s "
              f"(p50 {unchanged['p50_ms']} vs {full['p50_ms']} ms) | stated | - |")
    print()
    print("| Run | req/s | p50 ms | p99 ms | failures | CPU taken by other work |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, run in runs.items():
        if run:
            print(f"| {label} | {fmt_rps(run)} | {run['p50_ms']} | {run['p99_ms']} | "
                  f"{run['failures']} | {others(lines, label)} |")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "micro":
        micro(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "soak":
        soak(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "memory":
        memory(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "lists":
        lists(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "overload":
        overload(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
