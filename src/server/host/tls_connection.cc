// The TLS connection's instantiation of the protocol, apart from the plain
// one so that the two heaviest instantiations of the build compile in
// parallel.
#include "server/host/stream_connection.h"

namespace quelto::server {

std::shared_ptr<Connection> NewTlsConnection(net::ip::tcp::socket socket, HttpHost::State& host,
                                             net::ip::address remote,
                                             std::shared_ptr<net::ssl::context> tls) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  return std::make_shared<StreamConnection<TlsStream>>(std::move(stream), host, std::move(remote),
                                                       std::move(tls));
}

}  // namespace quelto::server
