/*
 * Reuses the leased session until it breaks; a failed Open leaves it null, so the next call tries
 * again.
 */
#include "internal/database/connection.h"

namespace api::database {

Result<pg::Session*> Connection::Ready() {
  if (session_ != nullptr && !session_->Broken()) return session_.get();
  session_.reset();
  auto fresh = pg::Session::Open(conninfo_);
  if (!fresh) return std::unexpected(fresh.error());
  session_ = std::move(*fresh);
  return session_.get();
}

}  // namespace api::database
