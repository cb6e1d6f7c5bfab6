-- POST /funcionario/cadastro with a fresh CPF per request; each one costs a bcrypt hash.
-- The CPFs start with "carga-" so that the rows can be told apart from the seeded ones.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
require("report").install()

local headers = { ["Content-Type"] = "application/json" }
local sent = 0

function request()
  sent = sent + 1
  local body = string.format(
    '{"nome":"Funcionaria de Carga","cpf":"carga-%d-%d-%d","numero_de_filhos":0,' ..
    '"estado_civil":"casada","renda":6100,"data_pagamento":"05","carga_horaria":40,' ..
    '"creci":0,"funcao":"corretora","password":"segredo de carga"}',
    thread_number, math.random(1, 1e9), sent)
  return wrk.format("POST", "/funcionario/cadastro", headers, body)
end
