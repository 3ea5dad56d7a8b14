// What every request of the service may use: the store, the sealing key of
// API secrets, the ID-token settings and the pipeline's own settings. Made
// once at start-up and only read afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/auth/credential_cache.h"
#include "server/auth/nonce_cache.h"
#include "server/auth/web_token.h"
#include "server/metrics/service_metrics.h"
#include "server/storage/entity_store.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

class ConfigSetAnswers;

struct Service {
  storage::EntityStore* store = nullptr;
  const storage::SecretBox* secrets = nullptr;
  // May be null: every ID token then fails "Authentication failed".
  CertificateSource* certificates = nullptr;
  WebTokenSettings web_token;
  // Origins answered with Access-Control-Allow-Origin, compared exactly.
  std::vector<std::string> allowed_origins;
  // Largest request body read; a longer one is refused with 413.
  std::size_t max_body = 65536;
  // May be null: nothing is counted.
  ServiceMetrics* metrics = nullptr;
  // Nonces of bound requests this instance accepted; may be null only where
  // no request carries a binding signature (then such requests fail).
  NonceCache* nonces = nullptr;
  // Opened API credentials kept briefly; null: every request reads its
  // credential from the store.
  CredentialCache* credentials = nullptr;
  // Answers to reads of config sets, kept by their stored form; null: every
  // read opens the values and writes its answer.
  ConfigSetAnswers* answers = nullptr;
  // Refuse API-key requests that carry only the original signature.
  bool require_request_binding = false;
  // What one account may hold; creating more is refused with 400.
  std::size_t max_sets_per_account = 10000;
  std::size_t max_credentials_per_account = 100;
  // Versions kept per config set; 0 records none.
  int keep_versions = 50;
  // Days an audit event is kept; 0 records none.
  int keep_audit_days = 90;
};

}  // namespace quelto::server
