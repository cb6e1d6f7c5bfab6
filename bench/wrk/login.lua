-- POST /Login as a random seeded employee with the right password: one CPF lookup and one
-- bcrypt check per request. Employee i has CPF 90000000000+i and password "senha-<i>".
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

local headers = { ["Content-Type"] = "application/json" }
local employees = tonumber(os.getenv("BENCH_EMPLOYEES") or "100")

function request()
  local i = math.random(1, employees)
  local body = string.format('{"cpf":"%d","password":"senha-%d"}', 90000000000 + i, i)
  return wrk.format("POST", "/Login", headers, body)
end
