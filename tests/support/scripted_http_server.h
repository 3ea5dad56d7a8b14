// A loopback HTTP/1.1 server for client tests: binds 127.0.0.1 on a free
// port, records every request and answers each with a scripted response.
// One connection at a time, closed after its answer.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quelto::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;  // in the order received, names as sent
  std::string body;

  // The first value of `name` (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name) != nullptr; }
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;  // Content-Length and Connection are added
  std::string body;
  // Written as they are instead of the fields above, when set.
  std::optional<std::string> raw;
  // Reads the request and never answers (until the server stops).
  bool hang = false;
};

// A response of `status` carrying `body`, with `headers` besides the ones
// added.
inline ScriptedResponse Reply(int status, std::string body, HeaderList headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // Responses are given in the order queued; once the queue is empty, the
  // handler answers (by default: 404 with an empty body).
  void Enqueue(ScriptedResponse response);
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;

  // Stops serving; called by the destructor.
  void Stop();

 private:
  void Serve();
  void Handle(int fd);
  ScriptedResponse Next(const RecordedRequest& request);
  bool WaitReadable(int fd, int timeout_ms);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quelto::testing
