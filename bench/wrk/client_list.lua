-- GET /cliente/listar: every client, 100 in the seeded data set.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

function request()
  return wrk.format("GET", "/cliente/listar")
end
