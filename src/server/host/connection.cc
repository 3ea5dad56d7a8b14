/*
 * Connection plumbing shared by the HTTP host: a steady clock reading, plain-text refusal answers,
 * a per-thread cached Date header, and bookkeeping of open connections in the host's shared state.
 * Each Connection raises the host's open count when built. When destroyed it lowers that count and
 * removes itself from the host's connection set and per-address tally under the host's mutex.
 */
#include <ctime>

#include "server/host/stream_connection.h"

namespace quelto::server {

std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void WriteRefusal(Response& w, int status) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  // The body is the status number and its reason phrase, so the refusal text always matches the
  // status line.
  w.body() = std::to_string(status) + " " + std::string(ReasonPhrase(status));
}

// Every answer carries the date, so each thread keeps the text of the
// current second.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  // The text is rebuilt only when the second changes, so most calls within a second do no
  // formatting.
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[40] = {};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != cached_second) {
    std::tm utc{};
    // gmtime_r converts to UTC, which the trailing "GMT" requires.
    gmtime_r(&t, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The modulo keeps the day and month indexes inside their arrays; the 40-byte buffer holds the
    // fixed-width result with room to spare.
    std::snprintf(cached_text, sizeof cached_text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                  utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached_second = t;
  }
  return cached_text;
}

Connection::Connection(HttpHost::State& host, net::ip::address remote)
    : host_(host), remote_(std::move(remote)), remote_text_(remote_.to_string()) {
  host_.open_connections.fetch_add(1);
}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(host_.connections_mutex);
    // The address entry is erased once its count reaches zero, so the map holds only addresses
    // with live connections.
    host_.connections.erase(this);
    auto count = host_.per_address.find(remote_);
    if (count != host_.per_address.end() && --count->second == 0) {
      host_.per_address.erase(count);
    }
  }
  host_.open_connections.fetch_sub(1);
}

std::shared_ptr<Connection> NewPlainConnection(net::ip::tcp::socket socket, HttpHost::State& host,
                                               net::ip::address remote) {
  // The null final argument gives a plain stream with no TLS context.
  return std::make_shared<StreamConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                               host, std::move(remote), nullptr);
}

}  // namespace quelto::server
