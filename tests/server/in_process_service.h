// The service's pipeline and handlers in-process, without sockets, on a
// SQLite store in a temporary directory or on a store named by its URL.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/rfc3339.h"
#include "server/api/routes.h"
#include "server/api/service.h"
#include "server/auth/credentials.h"
#include "server/resources/config_set_answers.h"
#include "server/host/http_message.h"
#include "server/storage/entity_store.h"
#include "server/storage/secret_box.h"
#include "support/temp_dir.h"

namespace quelto::server::testing {

Request MakeRequest(std::string method, std::string target, std::string body = "",
                    std::map<std::string, std::string> headers = {});

// Adds the three signature headers of `credential` (its clear secret).
void SignAs(Request& request, const Credentials& credential, const Timestamp& now = NowUtc());

// Answers a request through `router` with a fresh request context.
Response Answer(const Router& router, Request request);

// The response's body as JSON; discarded when it is not JSON.
nlohmann::json JsonBody(const Response& response);

class InProcessService {
 public:
  explicit InProcessService(std::vector<std::string> allowed_origins = {},
                            std::size_t max_body = 65536);
  // On the store at `store_url` ("sqlite:PATH" or a PostgreSQL URI).
  static std::unique_ptr<InProcessService> OnStore(const std::string& store_url);

  // False when the store could not be opened (a failure is recorded).
  bool ready() const { return router_.has_value(); }
  Service& service() { return service_; }
  storage::EntityStore& store() { return *store_; }
  const storage::SecretBox& box() const { return *box_; }

  // Issues a credential for `account` directly in the store; returns it with
  // its clear secret.
  Credentials Issue(const std::string& account, const std::string& name = "");

  Response Send(Request request) { return Answer(*router_, std::move(request)); }
  // Signs the request as `credential` and answers it.
  Response SendAs(const Credentials& credential, std::string method, std::string target,
                  std::string body = "");

 private:
  InProcessService(std::string store_url, std::vector<std::string> allowed_origins,
                   std::size_t max_body);

  quelto::testing::TempDir dir_;
  std::unique_ptr<storage::EntityStore> store_;
  std::optional<storage::SecretBox> box_;
  NonceCache nonces_;
  ConfigSetAnswers answers_;
  Service service_;
  std::optional<Router> router_;
};

}  // namespace quelto::server::testing
