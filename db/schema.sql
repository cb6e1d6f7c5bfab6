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
