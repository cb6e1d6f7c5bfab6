#include "internal/controllers/list.h"

#include <limits>

namespace api::controllers {

repository::Pagina PaginaDe(const ListRequest& request) {
  repository::Pagina pagina;
  if (request.after()) pagina.after = static_cast<int64_t>(*request.after());
  if (request.limit()) pagina.limit = static_cast<int64_t>(*request.limit());
  return pagina;
}

}  // namespace api::controllers
