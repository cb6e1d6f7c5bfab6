#!/usr/bin/env bash
# Interleaved before/after runs: two builds of the service (A and B) and pgbench on one cluster
# with the benchmark data set, each workload run in turn A, B, pgbench (B first in every other
# round), so that a drift of the host's speed touches both builds alike. Prints each run and the
# medians, with the share of pgbench and of A, and the CPU other work took.
#
#   bench/ab.sh BINARY_A [BINARY_B]
#
# Settings (environment): AB_WORKLOADS ("lookup client_list"; any of bench/wrk/*.lua that has a
# bench/pgbench/*.sql of the same name is compared with pgbench too), AB_ROUNDS (3),
# BENCH_SECONDS (8), BENCH_WARM_SECONDS (2), BENCH_CONNECTIONS (16), AB_PROPERTIES (1000: grows
# the property table first when larger), AB_ENV (extra VAR=value settings for both builds).
# AB_PERF=1 records a `perf record -g` profile of each build's first lookup run into
# /tmp/ab-perf-{A,B}.data.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[ $# -ge 1 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
binaries=("$(realpath "$1")")
[ $# -lt 2 ] || binaries+=("$(realpath "$2")")
names=(A B)
seconds=${BENCH_SECONDS:-8}
warm=${BENCH_WARM_SECONDS:-2}
connections=${BENCH_CONNECTIONS:-16}
rounds=${AB_ROUNDS:-3}
read -r -a workloads <<<"${AB_WORKLOADS:-lookup client_list}"
read -r -a extra_env <<<"${AB_ENV:-}"

# Starts binary $1 the way service_start starts the bench build.
start_binary() {
  local saved=$build_dir
  build_dir=$(mktemp -d "$work/bin-XXXX")
  mkdir -p "$build_dir/cmd/api"
  ln -s "$1" "$build_dir/cmd/api/imobiliaria-api"
  service_start 16 "${extra_env[@]}"
  build_dir=$saved
}

perf_once() {
  local name=$1 out="/tmp/ab-perf-$1.data"
  [ "${AB_PERF:-0}" = 1 ] && [ ! -e "$work/perf-$name" ] || return 0
  touch "$work/perf-$name"
  perf record -g -o "$out" -p "$service_pid" -- sleep "$((seconds - 2))" >/dev/null 2>&1 &
  background_pids+=($!)
}

run_service() {
  local i=$1 workload=$2 round=$3
  local name=${names[$i]}
  start_binary "${binaries[$i]}"
  wrk_warm "$workload" "$connections" "$warm"
  take_cpu_mark
  [ "$workload" != lookup ] || perf_once "$name"
  wrk_run "$name/$workload/$round" "$workload" "$connections" "$seconds"
  cpu_record "$name/$workload/$round" "$cpu_mark"
  service_stop
  wait 2>/dev/null || true
}

run_pgbench() {
  local workload=$1 round=$2
  [ -e "$bench_dir/pgbench/$workload.sql" ] || return 0
  local out="$work/pgbench.txt"
  take_cpu_mark
  PGPASSWORD=$pg_password "$pgbin/pgbench" -h 127.0.0.1 -p "$pg_port" -U bench -n -M prepared \
    -c "$connections" -j 2 -T "$seconds" -f "$bench_dir/pgbench/$workload.sql" bench >"$out" 2>&1 ||
    { cat "$out" >&2; return 1; }
  record "pgbench-result label=pgbench/$workload/$round tps=$(awk '/^tps = / { print $3 }' "$out")"
  log "pgbench $workload: $(awk '/^tps = / { print $3 }' "$out") tps"
  cpu_record "pgbench/$workload/$round" "$cpu_mark"
}

bench_requirements
cluster_start
cluster_load
[ "${AB_PROPERTIES:-1000}" -le 1000 ] || grow_properties "$AB_PROPERTIES"
log "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for workload in "${workloads[@]}"; do
    order=(0 1)
    [ $((round % 2)) = 1 ] || order=(1 0)
    for i in "${order[@]}"; do
      [ "$i" -lt "${#binaries[@]}" ] && run_service "$i" "$workload" "$round"
    done
    run_pgbench "$workload" "$round"
  done
done
python3 - "$results" "$seconds" "${workloads[@]}" <<'PY'
import statistics, sys
lines = open(sys.argv[1]).read().splitlines()
seconds = float(sys.argv[2])
def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
rate, cpu = {}, {}
for line in lines:
    f = fields(line)
    who, _, rest = f.get("label", "").partition("/")
    key = (who, rest.rsplit("/", 1)[0])
    if line.startswith("wrk-result"):
        rate.setdefault(key, []).append(float(f["rps"]))
    elif line.startswith("pgbench-result"):
        rate.setdefault(key, []).append(float(f["tps"]))
    elif line.startswith("cpu-result"):
        cpu.setdefault(key, []).append(
            (int(f["service_ms"]), int(f["postgres_ms"]), int(f["client_ms"]), float(f["others_pct"])))
def med(xs): return statistics.median(xs) if xs else 0.0
print("CPU in ms per 1,000 requests (median); others: the most CPU other work took in a run")
print(f"{'workload':12} {'who':8} {'req/s runs':28} {'median':>8} {'/pgbench':>8} {'/A':>5} "
      f"{'service':>7} {'postgres':>8} {'client':>6} {'others%':>7}")
for workload in sys.argv[3:]:
    base, a = rate.get(("pgbench", workload)), rate.get(("A", workload))
    for who in ("A", "B", "pgbench"):
        runs = rate.get((who, workload))
        if not runs:
            continue
        m = med(runs)
        share = f"{m / med(base):.2f}" if base and who != "pgbench" else ""
        vs_a = f"{m / med(a):.2f}" if a and who == "B" else ""
        per = [[c[k] * 1000 / (r * seconds) for c, r in zip(cpu.get((who, workload), []), runs)]
               for k in range(3)]
        others = max((c[3] for c in cpu.get((who, workload), [])), default=0)
        print(f"{workload:12} {who:8} {' '.join(f'{r:,.0f}' for r in runs):28} {m:8,.0f} "
              f"{share:>8} {vs_a:>5} {med(per[0]):7.1f} {med(per[1]):8.1f} {med(per[2]):6.1f} "
              f"{others:7.0f}")
PY
