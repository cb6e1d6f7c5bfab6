-- One fixed list request: BENCH_PATH (with its query), and, when set, BENCH_ENCODING as
-- Accept-Encoding and BENCH_TAG as If-None-Match. wrk sends it without calling the script each
-- time.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

wrk.method = "GET"
wrk.path = os.getenv("BENCH_PATH") or "/imovel/listar"
wrk.headers["Accept-Encoding"] = os.getenv("BENCH_ENCODING")
wrk.headers["If-None-Match"] = os.getenv("BENCH_TAG")
