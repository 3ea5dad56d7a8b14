/*
 * Each error is a function-local static, built on the first call and then returned by reference
 * for the program's life.
 */
#include "server/api/shared_errors.h"

namespace quelto::server {

const Error& errAuthentication() {
  static const Error error("Invalid authentication");
  return error;
}

const Error& errApiKey() {
  static const Error error("Invalid API key or secret");
  return error;
}

const Error& errConfigurationLocked() {
  static const Error error("Configuration is locked");
  return error;
}

}  // namespace quelto::server
