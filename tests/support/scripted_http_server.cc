/*
 * Runs a loopback HTTP server for tests on one background thread, which accepts connections one at
 * a time. Each request is parsed, recorded, and answered with the next queued ScriptedResponse, or
 * by the handler when the queue is empty; the default handler answers 404. The queue, the handler
 * and the recorded requests are shared between the test thread and the server thread under mu_. A
 * pipe acts as the stop signal: Stop writes one byte that is never read, so every later
 * WaitReadable returns false and ends the accept loop, pending reads and hanging responses. The
 * destructor calls Stop before closing the descriptors.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quelto::testing {
namespace {

// Requests in tests are small; anything larger is cut off.
constexpr size_t kMaxRequestBytes = 16 << 20;

// Used only when a response leaves reason empty; unlisted statuses get a placeholder phrase.
std::string StandardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Retries on EINTR and stops silently on any other error or a zero-byte send, so a client that has
// gone away only cuts the reply short.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Strips spaces and tabs at both ends and a trailing CR.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

// Names are compared without regard to case and the first match wins; the returned pointer stays
// valid only while headers is unchanged.
const std::string* RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

ScriptedHttpServer::ScriptedHttpServer() {
  // Installed before the server thread starts, so a request with no queued response always has a
  // handler.
  handler_ = [](const RecordedRequest&) {
    ScriptedResponse not_found;
    not_found.status = 404;
    return not_found;
  };
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads
  // back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the scripted HTTP server");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only after the port and the wake pipe exist.
  thread_ = std::thread(&ScriptedHttpServer::Serve, this);
}

ScriptedHttpServer::~ScriptedHttpServer() {
  Stop();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ScriptedHttpServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedHttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(response));
}

void ScriptedHttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedHttpServer::Stop() {
  // The joinable check makes repeated Stop calls harmless.
  if (!thread_.joinable()) return;
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
}

bool ScriptedHttpServer::WaitReadable(int fd, int timeout_ms) {
  // Returns false on timeout, on a poll error, or once the wake pipe is readable. It returns true
  // only when fd has some event, which includes hangup or error and not just data. After EINTR the
  // wait restarts with the full timeout.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents != 0);
  }
}

void ScriptedHttpServer::Serve() {
  // Each connection is handled to completion before the next accept, so requests are served
  // strictly one after another.
  while (WaitReadable(listen_fd_, -1)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

// The request is recorded before a response is chosen, so Requests() also lists requests whose
// answer hangs. handler_ runs with mu_ held, so a handler that calls Enqueue, SetHandler or
// Requests would block forever on the non-recursive mutex.
ScriptedResponse ScriptedHttpServer::Next(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
  if (!queue_.empty()) {
    ScriptedResponse response = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return response;
  }
  return handler_(request);
}

void ScriptedHttpServer::Handle(int fd) {
  std::string data;
  auto read_more = [&]() {
    // Each wait lasts at most 10 s. The size limit is checked before reading, so data can exceed
    // kMaxRequestBytes by up to one buffer.
    if (data.size() > kMaxRequestBytes || !WaitReadable(fd, 10'000)) return false;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  RecordedRequest request;
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The request line is split at its first and last space, so a target containing spaces stays
  // whole. With only one space the connection is dropped without a reply.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Header lines without a colon are skipped.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  if (const std::string* expect = request.Header("Expect");
      expect != nullptr && strcasecmp(expect->c_str(), "100-continue") == 0) {
    SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  size_t body_start = head_end + 4;
  size_t length = 0;
  if (const std::string* value = request.Header("Content-Length")) {
    // A value that does not start with digits parses as 0, and no header at all means an empty
    // body.
    length = std::strtoul(value->c_str(), nullptr, 10);
  }
  while (data.size() - body_start < length) {
    if (!read_more()) break;
  }
  // substr clamps the length, so a body cut short by a timeout or by Stop is recorded as far as it
  // arrived.
  request.body = data.substr(body_start, length);

  ScriptedResponse response = Next(request);
  // A hanging response sends nothing and blocks until Stop.
  if (response.hang) {
    WaitReadable(wake_[0], -1);
    return;
  }
  if (response.raw) {
    // Raw bytes are sent verbatim, with no status line or Content-Length added.
    SendAll(fd, *response.raw);
  } else {
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " +
        (response.reason.empty() ? StandardReason(response.status) : response.reason) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    SendAll(fd, out);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes.
  char sink[4096];
  // The drain ends on EOF, a receive error, one second without data, or Stop.
  while (WaitReadable(fd, 1000) && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace quelto::testing
