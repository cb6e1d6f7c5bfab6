// A handle's lease on one pooled session.
#pragma once

#include <memory>
#include <string>

#include "internal/common/error.h"
#include "internal/database/pool.h"
#include "internal/pg/session.h"

namespace api::database {

class Connection {
 public:
  Connection(std::shared_ptr<Pool> pool, std::unique_ptr<pg::Session> session)
      : pool_(std::move(pool)), session_(std::move(session)), conninfo_(session_->ConnInfo()) {}
  ~Connection() { pool_->Release(std::move(session_)); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The session to send the next statement on. One found broken is first replaced by a fresh
  // one; nothing has been sent on it yet, so that is safe.
  Result<pg::Session*> Ready();

  bool StatementCache() const { return pool_->Settings().statement_cache; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<pg::Session> session_;
  std::string conninfo_;
};

}  // namespace api::database
