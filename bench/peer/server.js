// The comparison peer of the benchmark: the same five routes as the service (property lookup,
// client list, property list, client registration, login), the same SQL and the same answers,
// on fastify + postgres.js with named prepared statements and native bcrypt, one worker
// process per core. Settings: PORT, PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE,
// PEER_POOL_SIZE (connections per worker, default 16 divided among the workers).
'use strict';

const cluster = require('node:cluster');
const os = require('node:os');

const workers = Number(process.env.PEER_WORKERS || os.availableParallelism?.() || os.cpus().length);

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (worker, code) => {
    console.error(`peer worker ${worker.process.pid} ended (${code})`);
    process.exit(1);
  });
  process.on('SIGTERM', () => {
    for (const w of Object.values(cluster.workers)) w.kill('SIGTERM');
    process.exit(0);
  });
  return;
}

const fastify = require('fastify')({ logger: false });
const postgres = require('postgres');
const bcrypt = require('bcrypt');

const sql = postgres({
  max: Number(process.env.PEER_POOL_SIZE || Math.max(1, Math.floor(16 / workers))),
  prepare: true,
  types: {
    bigint: postgres.BigInt,
    // Timestamps as the server writes them, to the microsecond, turned into RFC 3339 below.
    timestamp: { to: 1114, from: [1114], serialize: (x) => x, parse: (x) => x },
  },
});

const LOOKUP =
  'select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, ' +
  'i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , ' +
  'c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on ' +
  'i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id';

// Rows as the service writes them: numbers as numbers, timestamps in RFC 3339 with "Z".
function number(v) {
  return typeof v === 'bigint' ? Number(v) : v;
}
function time(v) {
  return typeof v === 'string' ? v.replace(' ', 'T') + 'Z' : v;
}
function property(r) {
  return {
    id: number(r.id), tipo: r.tipo, preco: number(r.preco), area_total: number(r.area_total),
    imovel_estado: r.imovel_estado, num_quartos: number(r.num_quartos),
    num_banheiros: number(r.num_banheiros), nome: r.nome,
    quantidade_imoveis: number(r.quantidade_imoveis), aminidades: r.aminidades, taxa: r.taxa,
    ano_construcao: number(r.ano_construcao), status: r.status, rua: r.rua,
    numero: number(r.numero), cidade: r.cidade, estado: r.estado, cep: r.cep,
  };
}
function client(r) {
  return {
    id: number(r.id), cpf: r.cpf, nome: r.nome, numero_de_filhos: number(r.numero_de_filhos),
    estado_civil: r.estado_civil, renda: number(r.renda), created_at: time(r.created_at),
    updated_at: time(r.updated_at),
  };
}
function employee(r) {
  return {
    id: number(r.id), nome: r.nome, cpf: r.cpf, numero_de_filhos: number(r.numero_de_filhos),
    estado_civil: r.estado_civil, renda: number(r.renda), data_pagamento: r.data_pagamento,
    carga_horaria: r.carga_horaria, creci: number(r.creci ?? 0), funcao: r.funcao,
    created_at: time(r.created_at), updated_at: time(r.updated_at),
  };
}

fastify.get('/imovel/buscar/:id', async (req) => {
  const rows = await sql.unsafe(LOOKUP + ' where i.id = $1', [req.params.id], { prepare: true });
  return { imovel: rows.length ? property(rows[0]) : null };
});

fastify.get('/imovel/listar', async () => {
  const rows = await sql.unsafe(LOOKUP, [], { prepare: true });
  return { imoveis: rows.length ? rows.map(property) : null };
});

fastify.get('/cliente/listar', async () => {
  const rows = await sql.unsafe('SELECT * FROM Clientes', [], { prepare: true });
  return { clientes: rows.length ? rows.map(client) : null };
});

fastify.post('/cliente/cadastrar', async (req, reply) => {
  const c = req.body;
  const senha = await bcrypt.hash(String(c.senha), 10);
  try {
    await sql.unsafe(
      'INSERT INTO Clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha) VALUES ($1, ' +
        '$2, $3, $4, $5, $6)',
      [c.cpf, c.nome, c.numero_de_filhos, c.estado_civil, c.renda, senha], { prepare: true });
  } catch (e) {
    return reply.code(500).send({ message: `postgres: ${e.message}` });
  }
  const zero = '0001-01-01T00:00:00Z';  // the service answers with the record as received
  return {
    cliente: {
      id: 0, cpf: c.cpf ?? '', nome: c.nome ?? '', numero_de_filhos: c.numero_de_filhos ?? 0,
      estado_civil: c.estado_civil ?? '', renda: c.renda ?? 0, created_at: zero, updated_at: zero,
    },
  };
});

fastify.post('/Login', async (req, reply) => {
  const { cpf, password } = req.body;
  const found = await sql.unsafe('SELECT * FROM Funcionarios where cpf = $1', [cpf], { prepare: true });
  if (found.length) {
    if (await bcrypt.compare(String(password), found[0].password)) {
      return { sucesso: employee(found[0]) };
    }
    return reply.code(500).send({ message: 'Credenciais Inválidas' });
  }
  const clients = await sql.unsafe('SELECT * FROM Clientes where cpf = $1', [cpf], { prepare: true });
  if (clients.length && (await bcrypt.compare(String(password), clients[0].senha))) {
    return { sucesso: client(clients[0]) };
  }
  return reply.code(500).send({ message: 'Credenciais Inválidas' });
});

fastify.listen({ port: Number(process.env.PORT || 8081), host: '127.0.0.1' }).catch((e) => {
  console.error(e);
  process.exit(1);
});
