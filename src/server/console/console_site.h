// GET /console/...: the web console's files. Every answer carries a strict
// Content-Security-Policy (scripts and styles from this origin only, no
// inline script, no framing); files are revalidated by entity tag, so a new
// server build is picked up at once while an unchanged file costs a 304.
// The console signs its API calls in the browser, so nothing here touches
// authentication.
#pragma once

#include "server/host/http_message.h"

namespace quelto::server {

// The policy sent with every console answer.
extern const char kConsoleContentSecurityPolicy[];

class ConsoleSite {
 public:
  // Whether the path (query ignored) is /console or lies below /console/.
  static bool Handles(const Request& request);

  // GET and HEAD of a file: 200, or 304 when If-None-Match holds its tag;
  // "/console" redirects to "/console/", which is index.html; an unknown
  // path is 404 and another method 405.
  static void Serve(const Request& request, Response& response);
};

}  // namespace quelto::server
