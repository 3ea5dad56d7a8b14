// The service client against a scripted loopback server: what is sent, how
// replies are decoded, and how failures read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cli/api_error.h"
#include "cli/service_client.h"
#include "model/signature.h"
#include "support/scripted_http_server.h"

namespace quelto::cli {
namespace {

using quelto::testing::RecordedRequest;
using quelto::testing::ScriptedHttpServer;
using quelto::testing::ScriptedResponse;

constexpr char kSecret[] = "c2VjcmV0LXNlY3JldC1zZWNyZXQ=";
const apiCredentials kCredentials{"KEY-1", kSecret};

ScriptedResponse Reply(int status, std::string body, HeaderListOrEmpty = {});

}  // namespace
}  // namespace quelto::cli
