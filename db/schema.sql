-- Tables of the service. Column orders matter: lists read rows with SELECT * by position.
-- Timestamps hold the UTC wall-clock time of the insert.

CREATE TABLE IF NOT EXISTS enderecos (
  id         BIGSERIAL PRIMARY KEY,
  rua        TEXT   NOT NULL,
  numero     BIGINT NOT NULL,
  cidade     TEXT   NOT NULL,
  estado     TEXT   NOT NULL,
  cep        TEXT   NOT NULL
);

CREATE TABLE IF NOT EXISTS condominios (
  id                 BIGSERIAL PRIMARY KEY,
  nome               TEXT             NOT NULL,
  quantidade_imoveis BIGINT           NOT NULL,
  aminidades         TEXT             NOT NULL,
  taxa               DOUBLE PRECISION NOT NULL,
  ano_construcao     BIGINT           NOT NULL,
  status             TEXT             NOT NULL,
  id_endereco        BIGINT           NOT NULL,
  created_at         TIMESTAMP        NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  updated_at         TIMESTAMP        NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);

CREATE TABLE IF NOT EXISTS clientes (
  id               BIGSERIAL PRIMARY KEY,
  cpf              TEXT      NOT NULL,
  nome             TEXT      NOT NULL,
  numero_de_filhos BIGINT    NOT NULL,
  estado_civil     TEXT      NOT NULL,
  renda            BIGINT    NOT NULL,
  created_at       TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  updated_at       TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  senha            TEXT      NOT NULL
);
CREATE INDEX IF NOT EXISTS clientes_cpf ON clientes (cpf);

CREATE TABLE IF NOT EXISTS funcionarios (
  id               BIGSERIAL PRIMARY KEY,
  nome             TEXT             NOT NULL,
  cpf              TEXT             NOT NULL,
  numero_de_filhos BIGINT           NOT NULL,
  estado_civil     TEXT             NOT NULL,
  renda            BIGINT           NOT NULL,
  data_pagamento   TEXT             NOT NULL,
  carga_horaria    DOUBLE PRECISION NOT NULL,
  creci            BIGINT,
  password         TEXT             NOT NULL,
  created_at       TIMESTAMP        NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  updated_at       TIMESTAMP        NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  funcao           TEXT             NOT NULL
);
CREATE INDEX IF NOT EXISTS funcionarios_cpf ON funcionarios (cpf);

CREATE TABLE IF NOT EXISTS imoveis (
  id            BIGSERIAL PRIMARY KEY,
  tipo          TEXT      NOT NULL,
  preco         BIGINT    NOT NULL,
  area_total    BIGINT    NOT NULL,
  estado        TEXT      NOT NULL,
  num_quartos   BIGINT    NOT NULL,
  num_banheiros BIGINT    NOT NULL,
  id_condominio BIGINT    NOT NULL,
  created_at    TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  updated_at    TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);

-- Searches of the lists (GET /imovel/listar?cidade=..., /cliente/listar?nome=...). Pages are
-- ordered by id, which each primary key serves; these serve the filters and the joins the
-- property search walks from an address to its properties. On an existing database, running
-- this file again adds what is missing.
CREATE INDEX IF NOT EXISTS enderecos_cidade ON enderecos (cidade);
CREATE INDEX IF NOT EXISTS enderecos_estado ON enderecos (estado);
CREATE INDEX IF NOT EXISTS condominios_id_endereco ON condominios (id_endereco);
CREATE INDEX IF NOT EXISTS imoveis_id_condominio ON imoveis (id_condominio, id);
CREATE INDEX IF NOT EXISTS imoveis_tipo ON imoveis (tipo, id);
CREATE INDEX IF NOT EXISTS imoveis_preco ON imoveis (preco);
CREATE INDEX IF NOT EXISTS clientes_nome ON clientes (nome text_pattern_ops);
CREATE INDEX IF NOT EXISTS funcionarios_nome ON funcionarios (nome text_pattern_ops);

-- Change counters: every statement that inserts, updates, deletes or truncates rows of a table
-- adds one to its counter, in its own transaction, so the counter's new value becomes visible
-- exactly when the change does. List answers are tagged (ETag) with the counters of the tables
-- they read. A write to a table waits for the writes before it to that table to commit (they
-- hold its counter's row). On an existing database, running this file again adds the table and
-- its triggers; until then lists are answered without a tag.
CREATE TABLE IF NOT EXISTS alteracoes (
  tabela TEXT   PRIMARY KEY,
  versao BIGINT NOT NULL
);

CREATE OR REPLACE FUNCTION conta_alteracao() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO alteracoes AS a (tabela, versao) VALUES (TG_TABLE_NAME, 1)
    ON CONFLICT (tabela) DO UPDATE SET versao = a.versao + 1;
  RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER enderecos_alteracao AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON enderecos FOR EACH STATEMENT EXECUTE FUNCTION conta_alteracao();
CREATE OR REPLACE TRIGGER condominios_alteracao AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON condominios FOR EACH STATEMENT EXECUTE FUNCTION conta_alteracao();
CREATE OR REPLACE TRIGGER clientes_alteracao AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON clientes FOR EACH STATEMENT EXECUTE FUNCTION conta_alteracao();
CREATE OR REPLACE TRIGGER funcionarios_alteracao AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON funcionarios FOR EACH STATEMENT EXECUTE FUNCTION conta_alteracao();
CREATE OR REPLACE TRIGGER imoveis_alteracao AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON imoveis FOR EACH STATEMENT EXECUTE FUNCTION conta_alteracao();
