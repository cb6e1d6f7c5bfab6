-- Shared by the workload scripts: per-thread random seeds, an optional pause between requests
-- and one machine-readable result line per run.
--
-- Environment: BENCH_LABEL names the run in the result line; BENCH_DELAY_MS makes each
-- connection wait that long between requests (a light, steady load instead of a closed loop).

local report = {}

local threads = {}
local next_thread = 0

function report.setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_number", next_thread)
  table.insert(threads, thread)
end

function report.init()
  math.randomseed(os.time() * 1000 + thread_number * 7919)
end

local delay_ms = tonumber(os.getenv("BENCH_DELAY_MS") or "")

function report.delay()
  return delay_ms
end

local function ms(us)
  return string.format("%.3f", us / 1000)
end

-- wrk counts a status of 400 and above as a status error; the service answers these routes
-- with 200, 4xx or 5xx only, so that is the count of answers that were not 2xx.
function report.done(summary, latency, requests)
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "wrk-result label=%s requests=%d seconds=%.2f rps=%.1f p50_ms=%s p90_ms=%s p99_ms=%s " ..
    "max_ms=%s non2xx=%d socket_errors=%d failures=%d\n",
    os.getenv("BENCH_LABEL") or "unnamed", summary.requests, seconds,
    summary.requests / seconds, ms(latency:percentile(50)), ms(latency:percentile(90)),
    ms(latency:percentile(99)), ms(latency.max), e.status, socket_errors,
    e.status + socket_errors))
end

-- Installs the shared callbacks as wrk's globals; the script then defines request().
function report.install()
  setup = report.setup
  init = report.init
  done = report.done
  if delay_ms then delay = report.delay end
end

return report
