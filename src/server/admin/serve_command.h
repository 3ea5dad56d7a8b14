#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

#include "server/admin/command_line.h"

namespace quelto::server {

// Runs the service until SIGINT/SIGTERM; 0 after a graceful stop, 1 when it
// cannot start (message on standard error).
int RunServe(const ServeOptions& options);

// The start-up warning for plain HTTP served on `address`; empty for a
// loopback address, where no network sees the traffic.
std::string PlainHttpWarning(const boost::asio::ip::address& address);

}  // namespace quelto::server
