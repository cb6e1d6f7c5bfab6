/*
 * Turns a parsed request into the store's arguments; a limit or after not given leaves the page's
 * default.
 */
#include "internal/controllers/list.h"

#include <limits>

namespace api::controllers {

repository::Pagina PaginaDe(const ListRequest& request) {
  repository::Pagina pagina;
  if (request.after()) pagina.after = static_cast<int64_t>(*request.after());
  if (request.limit()) pagina.limit = static_cast<int64_t>(*request.limit());
  return pagina;
}

repository::FiltroPessoas FiltroPessoasDe(const ListRequest& request) {
  // Positions follow kPessoaFilters: 0 is cpf, 1 is nome.
  return {PaginaDe(request), request.Text(0), request.Text(1)};
}

}  // namespace api::controllers
