/*
 * Decides whether a finished statement is sent again and in what form. Each retryable cause spends
 * from its own counter in `tries`, so the caller must pass the same Tries for every send of one
 * statement or the limits never bite.
 */
#include "internal/database/statement.h"

namespace api::database {

Error RanTooLong(std::chrono::milliseconds timeout) {
  return Error{"database: the statement ran longer than " + std::to_string(timeout.count()) + " ms",
               ErrorKind::kStatementFailed};
}

Next AfterOutcome(const Outcome& outcome, Intent intent, Tries& tries) {
  switch (outcome.cause) {
    case Cause::kDone: return Next::kDone;
    // These three share one counter: a missing name followed by a taken name gets one resend in
    // all, not two.
    case Cause::kNameMissing:
    case Cause::kNameTaken:
    case Cause::kPreparedAgainst:
      // The unnamed statement needs nothing from an earlier segment and is planned afresh.
      if (outcome.rows_seen || tries.unnamed >= 1) return Next::kDone;
      ++tries.unnamed;
      return Next::kAgainUnnamed;
    case Cause::kStrayCancel:
      if (outcome.rows_seen || tries.cancels >= 2) return Next::kDone;
      ++tries.cancels;
      return Next::kAgain;
    case Cause::kSkipped:
      // Alone, it cannot be skipped for another statement again.
      if (tries.skips >= 1) return Next::kDone;
      ++tries.skips;
      return Next::kAgainAlone;
    case Cause::kLost: {
      const bool safe = !outcome.may_have_run || (intent == Intent::kRead && !outcome.rows_seen);
      if (!safe || tries.lost >= 2) return Next::kDone;
      ++tries.lost;
      // The first loss repeats the send as it was, the second asks for a fresh session, and a
      // third stands.
      return tries.lost == 2 ? Next::kAgainOnFresh : Next::kAgain;
    }
    case Cause::kReadOnly:
      if (outcome.rows_seen || tries.read_only >= 2) return Next::kDone;
      ++tries.read_only;
      return Next::kAgainOnFresh;
  }
  return Next::kDone;
}

}  // namespace api::database
