-- GET /imovel/listar: every property joined with its condominium and address (1000 rows).
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

function request()
  return wrk.format("GET", "/imovel/listar")
end
