#!/usr/bin/env bash
# The whole benchmark in one command: Release build, throw-away PostgreSQL cluster with the data
# set, five HTTP workloads with the pool and without it, pgbench on the same SQL, the bcrypt
# ceiling, resident memory (idle connections and a long run) and lookup latency under a bcrypt
# load, and the same workloads against a comparison peer (bench/peer: fastify + postgres.js, one
# process per core, named prepared statements, native bcrypt). Ends with one table; the figures
# are kept in bench/results/.
#
# Settings (environment): BENCH_SECONDS (10) per measured run, BENCH_WARM_SECONDS (2),
# BENCH_CONNECTIONS (16), BENCH_LONG_REQUESTS (1000000) and BENCH_LONG_MAX_SECONDS (180) for the
# long run, BENCH_IDLE_CONNECTIONS (1000). BENCH_MEMORY=1 runs bench/memory.sh (the memory
# targets, on a cluster of its own) at the end.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

seconds=${BENCH_SECONDS:-10}
warm=${BENCH_WARM_SECONDS:-2}
connections=${BENCH_CONNECTIONS:-16}
long_requests=${BENCH_LONG_REQUESTS:-1000000}
long_max_seconds=${BENCH_LONG_MAX_SECONDS:-180}
idle_connections=${BENCH_IDLE_CONNECTIONS:-1000}
workloads=(lookup client_list property_list client_registration login)

# 1,000 idle connections plus the pool need more descriptors than the usual 1024.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

micro_benches() {
  log "bcrypt cost and row conversion (Google Benchmark)"
  "$build_dir/bench/password_bench" --benchmark_min_time=2 --benchmark_format=json \
    >"$work/password_bench.json"
  "$build_dir/bench/row_bench" --benchmark_min_time=0.3 --benchmark_format=json \
    >"$work/row_bench.json"
  "$build_dir/bench/json_bench" --benchmark_min_time=0.3 --benchmark_format=json \
    >"$work/json_bench.json"
  python3 "$bench_dir/report.py" micro "$cores" "$work/password_bench.json" \
    "$work/row_bench.json" "$work/json_bench.json" >>"$results"
}

# The five workloads against a service started with DB_POOL_SIZE=$1.
workloads_with_pool() {
  local pool=$1 name
  service_start "$pool"
  sanity_check
  for name in "${workloads[@]}"; do
    wrk_warm "$name" "$connections" "$warm"
    take_cpu_mark
    wrk_run "$name/pool$pool" "$name" "$connections" "$seconds"
    cpu_record "$name/pool$pool" "$cpu_mark"
    [ "$name" = client_registration ] && remove_load_rows
  done
  record "rss-result label=after-workloads/pool$pool rss_kb=$(service_rss_kb)"
  service_stop
}

# Lookups at a light, steady load (4 connections, 10 ms apart), alone and then while 16
# connections register clients, each paying a bcrypt hash.
lookup_during_bcrypt_load() {
  log "lookup latency alone and during a registration (bcrypt) load"
  wrk_warm lookup 4 "$warm" BENCH_DELAY_MS=10
  take_cpu_mark
  wrk_run lookup-light/alone lookup 4 "$seconds" BENCH_DELAY_MS=10
  cpu_record lookup-light/alone "$cpu_mark"
  take_cpu_mark
  wrk_run client_registration/bcrypt-load client_registration "$connections" $((seconds + 4)) &
  local load=$!
  background_pids+=("$load")
  sleep 2
  wrk_run lookup-light/bcrypt-load lookup 4 "$seconds" BENCH_DELAY_MS=10
  wait "$load"
  cpu_record lookup-light/bcrypt-load "$cpu_mark"
  remove_load_rows
}

# Resident memory before and after about $long_requests lookups (bounded by time).
long_run() {
  wrk_warm lookup "$connections" 5
  local rps duration before
  rps=$(awk '/^wrk-result label=lookup\/pool16 / { for (i = 1; i <= NF; i++) if ($i ~ /^rps=/) print substr($i, 5) }' "$results")
  duration=$(python3 -c "import math; print(max(10, min($long_max_seconds, math.ceil($long_requests / $rps))))")
  before=$(service_rss_kb)
  log "long run: lookups for ${duration}s (about $long_requests requests at ${rps} req/s)"
  take_cpu_mark
  wrk_run lookup/long-run lookup "$connections" "$duration"
  cpu_record lookup/long-run "$cpu_mark"
  record "longrun-result rss_before_kb=$before rss_after_kb=$(service_rss_kb)"
}

idle_connections_rss() {
  log "resident memory with $idle_connections idle kept-alive connections"
  record "$(python3 "$bench_dir/idle_connections.py" 127.0.0.1 "$service_port" \
    "$idle_connections" "$service_pid")"
}

# pgbench_run SCRIPT [MODE]: the SQL of bench/pgbench/SCRIPT.sql at the workloads' concurrency.
# MODE is pgbench's query mode: prepared (the reference) or extended (parsed and planned anew
# each time, as the service runs its reads).
pgbench_run() {
  local script=$1 mode=${2:-prepared}
  local label=$script
  [ "$mode" = prepared ] || label="$script-$mode"
  local out="$work/pgbench-$label.txt"
  log "pgbench: $script, -M $mode"
  take_cpu_mark
  PGPASSWORD=$pg_password "$pgbin/pgbench" -h 127.0.0.1 -p "$pg_port" -U bench -n -M "$mode" \
    -c "$connections" -j 2 -T "$seconds" -f "$bench_dir/pgbench/$script.sql" bench >"$out" 2>&1 ||
    { cat "$out" >&2; return 1; }
  record "pgbench-result label=$label mode=$mode" \
    "tps=$(awk '/^tps = / { print $3 }' "$out")" \
    "latency_avg_ms=$(awk '/^latency average = / { print $4 }' "$out")" \
    "failed=$(awk '/^number of failed transactions: / { print $5 }' "$out")" \
    "requests=$(awk '/^number of transactions actually processed: / { print $6 }' "$out")"
  cpu_record "pgbench/$label" "$cpu_mark"
}

# The peer's workloads, recorded as "peer/<workload>".
peer_workloads() {
  peer_start
  local name
  for name in "${workloads[@]}"; do
    wrk_warm "$name" "$connections" "$warm"
    take_cpu_mark
    wrk_run "peer/$name" "$name" "$connections" "$seconds"
    cpu_record "peer/$name" "$cpu_mark"
    [ "$name" = client_registration ] && remove_load_rows
  done
  peer_stop
}

load_average() { cut -d ' ' -f 1-3 /proc/loadavg; }

main() {
  local load_before
  load_before=$(load_average)
  log "load average before the run: $load_before (figures are only comparable on an idle machine)"
  bench_requirements
  bench_build api password_bench row_bench json_bench
  peer_install
  micro_benches
  cluster_start
  cluster_load

  workloads_with_pool 16
  workloads_with_pool 0

  service_start 16
  record "rss-result label=fresh rss_kb=$(service_rss_kb)"
  lookup_during_bcrypt_load
  long_run
  idle_connections_rss
  service_stop

  pgbench_run lookup
  pgbench_run client_list
  pgbench_run property_list
  pgbench_run lookup extended

  peer_workloads

  mkdir -p "$results_dir"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  {
    echo "# machine: $cores cores, $(awk '/^model name/ { sub(/^[^:]*: /, ""); print; exit }' /proc/cpuinfo)"
    echo "# settings: ${seconds}s runs, ${warm}s warm-up, $connections connections"
    echo "# load average: $load_before before the build, $(load_average) at the end"
    cat "$results"
  } >"$results_dir/run-$stamp.txt"
  python3 "$bench_dir/report.py" table "$results_dir/run-$stamp.txt" | tee "$results_dir/run-$stamp.md"
  log "figures kept in bench/results/run-$stamp.txt and .md"
  if [ "${BENCH_MEMORY:-0}" = 1 ]; then "$bench_dir/memory.sh"; fi
}

main
