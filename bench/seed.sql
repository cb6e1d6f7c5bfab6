-- The benchmark data set, loaded into an empty schema by a superuser:
-- 50 condominiums with their addresses, 1000 properties spread over them, 100 clients and
-- 100 employees. Employee i has CPF 90000000000+i and password "senha-<i>", kept as a bcrypt
-- (cost 10) value; client i has CPF 80000000000+i and the password "cliente".
CREATE EXTENSION IF NOT EXISTS pgcrypto;

INSERT INTO enderecos (rua, numero, cidade, estado, cep)
SELECT 'Rua das Palmeiras ' || g, 10 * g, 'Cidade ' || (g % 7), 'SP', lpad((1000000 + g)::text, 8, '0')
FROM generate_series(1, 50) AS g;

INSERT INTO condominios (nome, quantidade_imoveis, aminidades, taxa, ano_construcao, status, id_endereco)
SELECT 'Residencial Jardim ' || e.id, 20, 'piscina, academia, salao de festas, portaria 24h',
       350.5 + e.id, 1980 + e.id % 40, 'ativo', e.id
FROM enderecos AS e ORDER BY e.id;

INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, id_condominio)
SELECT CASE WHEN g % 3 = 0 THEN 'casa' ELSE 'apartamento' END, 250000 + 1000 * g, 45 + g % 120,
       CASE WHEN g % 5 = 0 THEN 'reformado' ELSE 'novo' END, 1 + g % 4, 1 + g % 3, c.id
FROM generate_series(1, 1000) AS g
JOIN (SELECT id, row_number() OVER (ORDER BY id) AS n FROM condominios) AS c
  ON c.n = 1 + (g - 1) % 50;

WITH kept AS (SELECT crypt('cliente', gen_salt('bf', 10)) AS senha)
INSERT INTO clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha)
SELECT (80000000000 + g)::text, 'Cliente Numero ' || g, g % 4,
       CASE WHEN g % 2 = 0 THEN 'casado' ELSE 'solteiro' END, 2000 + 37 * g, kept.senha
FROM generate_series(1, 100) AS g, kept;

INSERT INTO funcionarios (nome, cpf, numero_de_filhos, estado_civil, renda, data_pagamento,
                          carga_horaria, creci, password, funcao)
SELECT 'Funcionario Numero ' || g, (90000000000 + g)::text, g % 3, 'solteiro', 3000 + 50 * g,
       lpad((1 + g % 28)::text, 2, '0'), 40, CASE WHEN g % 4 = 0 THEN NULL ELSE 100000 + g END,
       crypt('senha-' || g, gen_salt('bf', 10)), CASE WHEN g % 2 = 0 THEN 'corretor' ELSE 'gerente' END
FROM generate_series(1, 100) AS g;

ANALYZE;
