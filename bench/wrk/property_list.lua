-- GET /imovel/listar: every property joined with its condominium and address (1000 rows). One
-- fixed request: wrk sends it without calling the script each time.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

wrk.method = "GET"
wrk.path = "/imovel/listar"
