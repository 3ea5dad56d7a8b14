// The SQLite store when its disk fills up: writes fail with 500 and a log
// line naming the cause, reads keep working, and once space is back writes
// work again in the same server process; nothing stored is damaged. The disk
// is a small tmpfs mounted for the test; a file-size limit on the server
// process stands in where mounting is not permitted, and is tested as such.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "loopback_http.h"
#include "server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quelto::server {
namespace {

using quelto::testing::TempDir;
using testing::Describe;
using testing::HttpAnswer;
using testing::ServerProcess;
using testing::SignedCall;
using testing::StoreUnderTest;

// A write whose values take about `bytes` of the store.
std::string BigWrite(const std::string& name, int serial, std::size_t bytes) {
  return R"({"name":")" + name + R"(","key_values":{"SERIAL":"s)" + std::to_string(serial) +
         R"(","BLOB":")" + std::string(bytes, static_cast<char>('a' + serial % 26)) + R"("}})";
}

std::string LinesWith(const std::string& text, const std::string& needle) {
  std::string found;
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    std::size_t start = text.rfind('\n', at);
    std::size_t end = text.find('\n', at);
    found += text.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - start);
    at = end == std::string::npos ? text.size() : end;
  }
  return found;
}

std::string IntegrityCheck(const std::string& db) {
  quelto::testing::SubprocessOptions options;
  options.args = {db, "PRAGMA integrity_check;"};
  options.time_limit = std::chrono::seconds(60);
  auto result = quelto::testing::RunSubprocess("/usr/bin/sqlite3", options);
  return result.out;
}

// What a disk-full test does with its store: fill the space the store
// lives in, and free it again.
class Space {
 public:
  virtual ~Space() = default;
  virtual std::string directory() const = 0;
  virtual void Fill(pid_t server) = 0;
  virtual void Free(pid_t server) = 0;
};

// A tmpfs of its own, filled by a file of zeros.
class SmallTmpfs : public Space {
 public:
  SmallTmpfs() : mount_point_(dir_.Join("disk")) {
    std::filesystem::create_directory(mount_point_);
    mounted_ = mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     "size=4m,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() override {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string directory() const override { return mount_point_; }
  void Fill(pid_t) override {
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(64 * 1024, '\0');
    for (int i = 0; i < 1024 && out.write(block.data(), block.size()); ++i) {
    }
    // Whatever part of a block still fits, byte by byte up to a bound.
    out.clear();
    for (int i = 0; i < 64 * 1024 && out.put('\0') && out.flush(); ++i) {
    }
  }
  void Free(pid_t) override { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return mount_point_ + "/filler"; }
  TempDir dir_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string error_;
};

// RLIMIT_FSIZE of the running server: no file of its may grow past the
// size the largest one has now.
class FileSizeLimit : public Space {
 public:
  std::string directory() const override { return dir_.path().string(); }
  void Fill(pid_t server) override {
    std::uintmax_t largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
    }
    rlimit limit{static_cast<rlim_t>(largest), RLIM_INFINITY};
    ASSERT_EQ(prlimit(server, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }
  void Free(pid_t server) override {
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }

 private:
  TempDir dir_;
};

void RunDiskFull(Space& space, const std::string& expected_cause) {
  TempDir keys;
  std::string db = space.directory() + "/quelto.db";
  StoreUnderTest store{"sqlite:" + db, keys.Join("quelto.key")};
  Credentials credential = testing::IssueWithAdmin(store, "disk-full");
  ServerProcess server(store);
  ASSERT_TRUE(server.started());
  const pid_t pid = server.process().pid();

  // What is stored before the disk fills, as the service answers it.
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 5; ++i) {
    std::string name = "kept" + std::to_string(i);
    HttpAnswer put = SignedCall(server.port(), credential, "POST", "/configsets",
                                BigWrite(name, i, 20 * 1024));
    ASSERT_EQ(put.status, 200u) << Describe(put);
    stored[name] = put.body;
  }

  space.Fill(pid);
  // Some writes may still fit into pages the store holds already; a bounded
  // run of large ones must reach the end of the space.
  int refused = 0;
  for (int i = 0; i < 60 && refused < 3; ++i) {
    HttpAnswer put = SignedCall(server.port(), credential, "POST", "/configsets",
                                BigWrite("filling" + std::to_string(i), i, 40 * 1024));
    ASSERT_TRUE(put.status == 200 || put.status == 500) << Describe(put);
    if (put.status == 500) {
      EXPECT_EQ(put.body, R"({"errors":[{"status":"Internal Server Error","code":500}]})" "\n");
      ++refused;
    }
  }
  ASSERT_GT(refused, 0) << "no write failed on a full disk";
  // The request's log line may follow its answer by a moment.
  EXPECT_TRUE(server.process().WaitForOutput("HTTP 500: \"datastore: " + expected_cause,
                                             std::chrono::seconds(10), true))
      << LinesWith(server.process().Stderr(), "HTTP 500");

  // Reads keep working while the disk is full.
  for (const auto& [name, body] : stored) {
    HttpAnswer got = SignedCall(server.port(), credential, "GET", "/configsets/" + name);
    EXPECT_EQ(got.status, 200u) << Describe(got);
    EXPECT_EQ(got.body, body);
  }
  EXPECT_EQ(SignedCall(server.port(), credential, "GET", "/configsets").status, 200u);

  // Space back: the same process writes again, first try.
  space.Free(pid);
  HttpAnswer again = SignedCall(server.port(), credential, "POST", "/configsets",
                                BigWrite("kept0", 99, 20 * 1024));
  ASSERT_EQ(again.status, 200u) << Describe(again);
  stored["kept0"] = again.body;
  for (const auto& [name, body] : stored) {
    EXPECT_EQ(SignedCall(server.port(), credential, "GET", "/configsets/" + name).body, body);
  }
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  server.process().Wait(std::chrono::seconds(20));
  EXPECT_EQ(IntegrityCheck(db), "ok\n");
}

TEST(DiskFull, SmallTmpfsFillsUp) {
  SmallTmpfs space;
  if (!space.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << space.error();
  RunDiskFull(space, "database or disk is full");
}

TEST(DiskFull, FileSizeLimitIsReached) {
  FileSizeLimit space;
  RunDiskFull(space, "disk I/O error");
}

}  // namespace
}  // namespace quelto::server
