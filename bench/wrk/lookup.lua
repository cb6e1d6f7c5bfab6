-- GET /imovel/buscar/<id> for a random seeded property.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

local properties = tonumber(os.getenv("BENCH_PROPERTIES") or "1000")

function request()
  return wrk.format("GET", "/imovel/buscar/" .. math.random(1, properties))
end
