-- POST /cliente/cadastrar with a fresh CPF per request; each one costs a bcrypt hash.
-- The CPFs start with "carga-" so that the rows can be removed after the run.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

local headers = { ["Content-Type"] = "application/json" }
local sent = 0

function request()
  sent = sent + 1
  local body = string.format(
    '{"cpf":"carga-%d-%d-%d","nome":"Cliente de Carga","numero_de_filhos":1,' ..
    '"estado_civil":"solteiro","renda":4200,"senha":"segredo de carga"}',
    thread_number, math.random(1, 1e9), sent)
  return wrk.format("POST", "/cliente/cadastrar", headers, body)
end
