-- GET /imovel/buscar/<id> for a random seeded property. Each id's request is formatted once
-- per thread and kept, so that wrk spends little of the machine's CPU on building requests.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

local properties = tonumber(os.getenv("BENCH_PROPERTIES") or "1000")
local formatted = {}

function request()
  local id = math.random(1, properties)
  local r = formatted[id]
  if not r then
    r = wrk.format("GET", "/imovel/buscar/" .. id)
    formatted[id] = r
  end
  return r
end
