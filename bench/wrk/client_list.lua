-- GET /cliente/listar: every client, 100 in the seeded data set. One fixed request: wrk sends it
-- without calling the script each time.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

wrk.method = "GET"
wrk.path = "/cliente/listar"
