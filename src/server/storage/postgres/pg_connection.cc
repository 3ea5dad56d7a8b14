#include "server/storage/postgres/pg_connection.h"

#include <poll.h>

#include <cstdint>

#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {
namespace {

constexpr Oid kByteaOid = 17;

// libpq texts span lines ("...failed: Connection refused\n\tIs the server
// running..."); one line reads better in a log or an answer.
std::string OneLine(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    bool space = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(*p);
  }
  return out;
}

bool MeansUnavailable(std::string_view state) {
  // 08: connection exception; 57P01..57P03: shutdown, crash, starting up;
  // 53300: too many connections.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

}  // namespace

std::string_view Rows::Value(int row, int column) const {
  const char* data = PQgetvalue(result_.get(), row, column);
  int size = PQgetlength(result_.get(), row, column);
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url) {
  // Options before "dbname" are defaults that the URI may override.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "quelto-server", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return UnavailableError("cannot connect: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string detail = OneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return UnavailableError(detail);
  }
  return std::unique_ptr<Connection>(new Connection(conn));
}

Result<Rows> Connection::Check(PGresult* raw) {
  Rows rows(raw);
  ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const char* state_text = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  std::string_view state = state_text != nullptr ? state_text : "";
  if (PQstatus(conn_) != CONNECTION_OK || MeansUnavailable(state) || state.empty()) {
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  if (state == "40001" || state == "40P01") return ConcurrentTransactionError();
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  return StoreError(primary != nullptr ? primary : OneLine(PQerrorMessage(conn_)));
}

Result<Rows> Connection::Execute(const std::string& sql,
                                 const std::vector<std::string_view>& params) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    std::string name = "q" + std::to_string(statements_.size());
    std::vector<Oid> types(params.size(), kByteaOid);
    Result<Rows> prepared = Check(
        PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), types.data()));
    if (!prepared.ok()) return prepared.error();
    found = statements_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(params.size(), 1);
  for (std::string_view p : params) {
    if (p.size() > static_cast<std::size_t>(INT32_MAX)) return StoreError("value too large");
    // libpq reads a null pointer as SQL NULL; an empty value must stay one.
    values.push_back(p.empty() ? "" : p.data());
    lengths.push_back(static_cast<int>(p.size()));
  }
  return Check(PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(params.size()),
                              values.data(), lengths.data(), formats.data(), 1));
}

Result<Rows> Connection::ExecuteConstant(const char* sql) { return Check(PQexec(conn_, sql)); }

bool Connection::LooksAlive() const {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return false;
  int ready = poll(&fd, 1, 0);
  return ready == 0;
}

}  // namespace quelto::storage::postgres
