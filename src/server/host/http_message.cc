/*
 * Returns a response's whole body, calling its stream source until that returns false.
 */
#include "server/host/http_message.h"

namespace quelto::server {

std::string DrainBody(Response& response) {
  if (!response.stream) return response.body();
  std::string body;
  while (response.stream(body)) {
  }
  return body;
}

}  // namespace quelto::server
