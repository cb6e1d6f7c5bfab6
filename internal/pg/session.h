// What every PostgreSQL session of the service shares, whatever drives it: how it is opened
// (what is announced at start-up, what is checked afterwards), the name a statement is prepared
// under, and the texts of failed statements and connection attempts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "internal/common/error.h"

namespace api::pg {

// Reads the connection string up front so that its syntax errors get their own texts (of kind
// kUnreachable).
Status CheckConnInfo(const std::string& conninfo);

// The keyword/value pairs a session is opened with: keepalives (a server that vanished is
// noticed), then the connection string itself (its settings win), then UTF8. Nothing that a
// transaction pooler refuses (no "options"); the date style is checked once the session is open
// (kSettingsQuery), not announced. Null-terminated, pointing into `conninfo`.
struct ConnectParams {
  std::array<const char*, 7> keywords;
  std::array<const char*, 7> values;
};
ConnectParams ConnectParamsFor(const std::string& conninfo);

// The statement that proves a fresh session and reads what the service needs of its settings.
inline constexpr const char* kSettingsQuery =
    "SELECT current_setting('DateStyle'), current_setting('extra_float_digits')";
// Whether the answer of kSettingsQuery (DateStyle and extra_float_digits in that order) from a
// server of `server_version` (PQserverVersion) lets the service read dates (ISO form) and floats
// (shortest exact digits) as they are; if not, the session is corrected with kSettingsFixes.
bool SettingsAsNeeded(std::string_view date_style, std::string_view extra_float_digits,
                      int server_version);
inline constexpr const char* kSettingsFixes[] = {"SET extra_float_digits = 3",
                                                 "SET DateStyle = 'ISO, MDY'"};

// The prepared name of `sql`: "s_" and the 64-bit FNV-1a hash of the text in 16 hex digits, so
// one name means the same text on every session.
std::string StatementName(std::string_view sql);

// The failure of a connection attempt on `conn`, mapped to one line.
std::string ConnectFailureOf(PGconn* conn);

// A failed statement: the server's primary message when it sent one (a session that the server
// ends leaves its message in the connection's report, the result only tells of the lost
// connection); a session that ended without one is a bad connection; else libpq's own words.
// Its kind is kConnectionLost when the session ended (or the server's error ends it), else
// kStatementFailed.
Error StatementFailure(PGconn* conn, const PGresult* r);

// SQLSTATE codes the database layer acts on.
namespace sqlstate {
inline constexpr std::string_view kDuplicatePrepared = "42P05";
inline constexpr std::string_view kUnknownPrepared = "26000";
inline constexpr std::string_view kFeatureNotSupported = "0A000";  // "cached plan must not change result type"
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kReadOnlyTransaction = "25006";  // a write on a standby
}  // namespace sqlstate

}  // namespace api::pg
