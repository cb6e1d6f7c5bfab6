#!/usr/bin/env bash
# The overload targets, with run.sh's set-up (Release build, throw-away cluster with the data set),
# a fresh service with default settings for each case:
#   lock100, lock1000: a psql session holds LOCK TABLE clientes IN ACCESS EXCLUSIVE MODE for
#     OVERLOAD_LOCK_SECONDS while 100 (then 1,000) clients loop on GET /cliente/listar and
#     OVERLOAD_OTHERS clients loop over every route that does not touch clientes (lookup, the
#     condominium, property and employee lists, condominium and property registration). The
#     other routes answer 200 with p99 < 500 ms for the whole lock; the held clients are all
#     answered once it ends.
#   logins: 200 clients loop on POST /Login (an employee registered through the service, right
#     password) while 4 clients look a property up every 10 ms: lookups p99 < 100 ms, none
#     fails; logins/s and the service's CPU show that logins still use the cores.
#   unread: 150 clients ask for a property list of about 10 MB and never read it; meanwhile
#     GET /condominio/listar is answered 200 within 2 s, and what the service's peak resident
#     memory grows by stays under MAX_PENDING_ANSWER_BYTES (the answers' budget).
#   frozen: the PostgreSQL server is stopped (SIGSTOP) for OVERLOAD_FREEZE_SECONDS while the
#     admin listener is probed: /healthz answers within 50 ms throughout.
# Ends with a table (figure, goal, met or missed) and the CPU other work took; the figures are
# kept in bench/results/overload-<stamp>.txt and .md.
#
# Settings (environment): OVERLOAD_CASES ("lock100 lock1000 logins unread frozen"),
# OVERLOAD_LOCK_SECONDS (15), OVERLOAD_OTHERS (6: one starting on each route), OVERLOAD_OTHER_DELAY_MS (10),
# OVERLOAD_LOGIN_CLIENTS (200), OVERLOAD_LOGIN_SECONDS (15), OVERLOAD_UNREAD_CLIENTS (150),
# OVERLOAD_PROPERTIES (30000: about 10 MB of list), OVERLOAD_FREEZE_SECONDS (5). Service
# settings pass through the environment (e.g. MAX_PENDING_ANSWER_BYTES, QUEUE_TIMEOUT_MS).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cases=${OVERLOAD_CASES:-lock100 lock1000 logins unread frozen}
lock_seconds=${OVERLOAD_LOCK_SECONDS:-15}
others=${OVERLOAD_OTHERS:-6}
other_delay_ms=${OVERLOAD_OTHER_DELAY_MS:-10}
login_clients=${OVERLOAD_LOGIN_CLIENTS:-200}
login_seconds=${OVERLOAD_LOGIN_SECONDS:-15}
unread_clients=${OVERLOAD_UNREAD_CLIENTS:-150}
properties=${OVERLOAD_PROPERTIES:-30000}
freeze_seconds=${OVERLOAD_FREEZE_SECONDS:-5}
answer_budget=${MAX_PENDING_ANSWER_BYTES:-268435456}

# 1,000 client connections on each side, and the pool: raise the soft limit only, so that the
# service (which raises its own to the hard limit) keeps its default MAX_CONNECTIONS.
ulimit -Sn "$(ulimit -Hn)"

postgres_stopped=0

# The service's settings given in the environment, as NAME=value; the connection's are left out.
service_settings() {
  local name
  grep -oE '// [A-Z][A-Z_]+' "$bench_root/config/settings.h" | cut -c4- | sort -u |
    while read -r name; do
      case $name in DB_HOST | DB_PORT | DB_USER | DB_NAME | DB_PASSWORD | PORT | API_MODE) continue ;; esac
      if [ -n "${!name+x}" ]; then printf ' %s=%s' "$name" "${!name}"; fi
    done
}

# A PostgreSQL server left stopped could not be shut down by the exit trap.
resume_postgres() {
  [ "$postgres_stopped" -eq 1 ] || return 0
  local postmaster
  postmaster=$(head -n 1 "$work/pg/data/postmaster.pid" 2>/dev/null || true)
  [ -n "$postmaster" ] || return 0
  # shellcheck disable=SC2046
  kill -CONT $(pgrep -P "$postmaster") "$postmaster" 2>/dev/null || true
}
trap 'status=$?; resume_postgres; (exit "$status"); cleanup' EXIT

overload() { python3 "$bench_dir/overload.py" "$@"; }

# Runs the case's client and records its result lines under the case's CPU figures.
measured() {
  local label=$1 out="$work/$1.out"
  shift
  take_cpu_mark
  "$@" >"$out"
  cpu_record "$label" "$cpu_mark"
  cat "$out" >>"$results"
  log "$(cat "$out")"
}

# Removes what the registrations of the lock cases inserted.
remove_registered() {
  pg_admin -d bench -c "DELETE FROM imoveis WHERE tipo = 'carga'" \
    -c "DELETE FROM condominios WHERE nome = 'Carga Condominio'" \
    -c "DELETE FROM enderecos WHERE rua = 'Rua Carga'" \
    -c "DELETE FROM funcionarios WHERE cpf LIKE 'carga-%'"
}

# lock_case HELD: the locked client table with HELD clients waiting on it.
lock_case() {
  local held=$1
  log "clientes locked for ${lock_seconds}s: $held clients on GET /cliente/listar, $others on" \
    "the other routes"
  service_start ""
  measured "lock$held" overload lock 127.0.0.1 "$service_port" "$held" "$lock_seconds" \
    "$others" "$other_delay_ms" "lock$held" \
    env PGPASSWORD="$pg_password" "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U bench -d bench \
    -X -q -v ON_ERROR_STOP=1
  record "service-result label=lock$held alive=$(kill -0 "$service_pid" 2>/dev/null && echo yes || echo no)"
  service_stop
  remove_registered
}

# An employee registered through the service, so that its kept password is the service's own.
register_employee() {
  curl -s -o /dev/null -w '%{http_code}' "$service_url/funcionario/cadastro" -d \
    '{"nome":"Funcionaria de Carga","cpf":"carga-login","numero_de_filhos":0,"estado_civil":"casada","renda":6100,"data_pagamento":"05","carga_horaria":40,"creci":0,"funcao":"corretora","password":"segredo de carga"}'
}

logins_case() {
  log "$login_clients clients log in while 4 look a property up every 10 ms"
  service_start ""
  local status
  status=$(register_employee)
  [ "$status" = 200 ] || { echo "registering the employee answered $status" >&2; return 1; }
  measured logins overload logins 127.0.0.1 "$service_port" "$service_pid" "$login_clients" \
    "$login_seconds" carga-login "segredo de carga"
  service_stop
  remove_registered
}

unread_case() {
  log "$unread_clients clients ask for a list of $properties properties and never read it"
  grow_properties "$properties"
  service_start ""
  local size
  size=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download}' \
    "$service_url/imovel/listar")
  record "list-result path=/imovel/listar properties=$properties status=${size% *} bytes=${size#* }"
  measured unread python3 "$bench_dir/unread_lists.py" 127.0.0.1 "$service_port" \
    "$unread_clients" "$service_pid" /imovel/listar /condominio/listar
  record "budget-result max_pending_answer_bytes=$answer_budget"
  service_stop
  pg_admin -d bench -c "DELETE FROM imoveis WHERE id > 1000" -c "VACUUM ANALYZE imoveis"
}

frozen_case() {
  log "PostgreSQL stopped for ${freeze_seconds}s while the admin listener is probed"
  local admin_port postmaster
  admin_port=$(pg_free_port 54500)
  service_start "" ADMIN_PORT="$admin_port"
  postmaster=$(head -n 1 "$work/pg/data/postmaster.pid")
  postgres_stopped=1
  measured frozen overload frozen 127.0.0.1 "$service_port" "$admin_port" "$postmaster" \
    "$freeze_seconds"
  resume_postgres
  postgres_stopped=0
  service_stop
}

main() {
  local load_before
  load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
  bench_service_with_data

  local name
  for name in $cases; do
    case $name in
      lock100) lock_case 100 ;;
      lock1000) lock_case 1000 ;;
      logins) logins_case ;;
      unread) unread_case ;;
      frozen) frozen_case ;;
      *) echo "unknown case: $name (lock100 lock1000 logins unread frozen)" >&2; return 1 ;;
    esac
  done

  mkdir -p "$results_dir"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  {
    echo "# machine: $cores cores, $(awk '/^model name/ { sub(/^[^:]*: /, ""); print; exit }' /proc/cpuinfo)"
    echo "# settings: cases $cases; lock ${lock_seconds}s with $others clients on the other routes ${other_delay_ms} ms apart; $login_clients login clients for ${login_seconds}s; $unread_clients unread lists of $properties properties; PostgreSQL stopped ${freeze_seconds}s"
    echo "# service settings: the defaults$(settings=$(service_settings); [ -z "$settings" ] || echo ", except$settings")"
    echo "# load average: $load_before before the build, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
    cat "$results"
  } >"$results_dir/overload-$stamp.txt"
  python3 "$bench_dir/report.py" overload "$results_dir/overload-$stamp.txt" |
    tee "$results_dir/overload-$stamp.md"
  log "figures kept in bench/results/overload-$stamp.txt and .md"
}

main
