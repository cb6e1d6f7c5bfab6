// Owning handles for libpq's connection and result objects.
#pragma once

#include <memory>

#include <libpq-fe.h>

namespace api::pg {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};

using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

}  // namespace api::pg
