// What the list statements share: the page (keyset paging by id) and the change counters that
// tag a list's answer.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/record/record.h"

namespace api::repository {

// A page of a list ordered by id: the rows after `after`, at most `limit` of them. The defaults
// ask for every row.
struct Pagina {
  int64_t after = -1;
  int64_t limit = std::numeric_limits<int64_t>::max();
};

// A search of clients or employees: by CPF (all of it) and by the start of the name; empty
// texts filter nothing.
struct FiltroPessoas {
  Pagina pagina;
  std::string_view cpf;
  std::string_view nome;  // the name's first characters
};

// The tables each list reads, as their change counters are kept (table alteracoes).
enum class Lista { kImoveis, kCondominios, kClientes, kFuncionarios };

// The one column of the counters' statement.
struct Versao {
  int64_t Valor = 0;
};

// The sum of the change counters of the tables `lista` reads. Every statement that changes one of
// them adds one to its counter in its own transaction, so the sum grows with every change the
// list could show. Fails where the counters are not kept (a database without alteracoes).
Task<Result<int64_t>> VersaoDaLista(database::Handle& db, Lista lista);
// The same sum, read with the handle's next statement, the list, and before it
// (database::Handle::Lead): `versao` holds it, or its failure, once the list has ended.
void VersaoComALista(database::Handle& db, Lista lista, Result<Versao>& versao);

// The text of a search statement's flag that turns a filter on.
inline std::string_view On(bool given) { return given ? "true" : "false"; }

// A LIKE pattern for the texts that begin with `prefix`: its %, _ and \ escaped, then %.
std::string PrefixPattern(std::string_view prefix);

}  // namespace api::repository
