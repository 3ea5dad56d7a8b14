// PostgreSQL for service tests: a scratch database per test on the shared
// cluster named by QUELTO_TEST_POSTGRES_URL, a private cluster that a test
// may stop and start, and secret key files.
#pragma once

#include <openssl/rand.h>
#include <postgresql/libpq-fe.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "model/base64.h"
#include "support/temp_dir.h"

namespace quelto::server::testing {

// The shared cluster's URL, or nullptr when the tests run without one.
inline const char* SharedClusterUrl() {
  const char* url = std::getenv("QUELTO_TEST_POSTGRES_URL");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

inline std::string RandomHex(int bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A fresh 32-byte key in standard base64 with a line feed, as
// `openssl rand -base64 32` writes it, in a 0600 file.
inline std::string WriteKeyFile(const quelto::testing::TempDir& dir, const std::string& name) {
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
  std::string path = dir.WriteFile(name, EncodeBase64(key) + "\n");
  chmod(path.c_str(), 0600);
  return path;
}

// Runs one statement on the database at `url`; empty on success, else the
// failure's text.
inline std::string RunSql(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  return PQerrorMessage(conn.get());
}

inline std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A database of its own on the cluster at `cluster_url`, so that a test sees
// no other test's rows and several servers can race to create its schema.
// Dropped, with any sessions still on it, when the object goes away.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& cluster_url)
      : cluster_url_(cluster_url), name_("quelto_h_" + RandomHex(8)) {
    error_ = RunSql(cluster_url_, "CREATE DATABASE \"" + name_ + "\"");
    if (!error_.empty()) return;
    created_ = true;
    // The cluster's connection settings with another database name.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(cluster_url_.c_str(), &parse_error);
    if (options == nullptr) {
      error_ = parse_error != nullptr ? parse_error : "cannot parse the cluster URL";
      PQfreemem(parse_error);
      return;
    }
    url_ = "postgresql:///" + name_;
    char separator = '?';
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      std::string keyword = o->keyword;
      if (o->val == nullptr || *o->val == '\0' || keyword == "dbname") continue;
      url_ += separator + keyword + "=" + PercentEncode(o->val);
      separator = '&';
    }
    PQconninfoFree(options);
  }
  ~ScratchDatabase() {
    if (created_) RunSql(cluster_url_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }

 private:
  std::string cluster_url_;
  std::string name_;
  std::string url_;
  std::string error_;
  bool created_ = false;
};

// A cluster of the test's own in a temporary directory, reached through a
// Unix socket there, so that stopping it disturbs no other test. Managed by
// the script named in QUELTO_TEST_POSTGRES_SCRIPT; stopped at the end.
class PrivateCluster {
 public:
  PrivateCluster() : script_(std::getenv("QUELTO_TEST_POSTGRES_SCRIPT")) {}
  ~PrivateCluster() {
    if (running_) Run("stop");
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool available() const { return script_ != nullptr && *script_ != '\0'; }
  bool Init() { return Run("init"); }
  bool Start() { return running_ = Run("start"); }
  bool Stop() {
    running_ = false;
    return Run("stop");
  }
  std::string url() const {
    return "postgresql:///postgres?user=quelto&host=" + PercentEncode(dir_.path().string());
  }

 private:
  bool Run(const std::string& action) {
    std::string command = std::string("'") + script_ + "' --cluster " + action + " '" +
                          dir_.path().string() + "' >&2";
    return std::system(command.c_str()) == 0;
  }

  const char* script_;
  quelto::testing::TempDir dir_;
  bool running_ = false;
};

}  // namespace quelto::server::testing
