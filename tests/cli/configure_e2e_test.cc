// configure end to end: prompts, answers, the file it leaves, and the secret
// typed without echo on a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cli/profiles.h"
#include "client_process.h"
#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

using quelto::testing::ReadFile;

// The prompts carry no newlines and the answers come through a pipe, so they are not echoed and
// the three prompts run together on standard output.
constexpr char kPrompts[] = "API Key: API Secret: Profile name [default]: ";

class Configure : public ::testing::Test, protected testing::ClientProcess {
 protected:
  std::string CredentialsFile() { return home.Join(".quelto/credentials"); }
};

TEST_F(Configure, StoresTheFirstWordOfEachAnswerUnderDefault) {
  // The extra arguments are ignored. Leading spaces, later words and the trailing \r are dropped,
  // so the key is KEY-1, and the empty third answer picks "default".
  auto run = Quelto({"configure", "ignored", "args"}, "  KEY-1 and more words\r\nc2VjcmV0\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(run.out, kPrompts);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(CredentialsFile()),
            "- profile: default\n  credentials:\n    api_key: KEY-1\n    secret: c2VjcmV0\n");
  struct stat st;
  ASSERT_EQ(::stat(CredentialsFile().c_str(), &st), 0);
  // The credentials file must be readable by its owner only (0600) and its directory 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.Join(".quelto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Configure, AppendsProfilesAndRefusesATakenName) {
  // Input ends after two answers, and the name falls back to "default".
  ASSERT_EQ(Quelto({"configure"}, "K1\nS1\n").exit_status, 0);  // end of input: "default"
  ASSERT_EQ(Quelto({"configure"}, "K2\nS2\nprod\n").exit_status, 0);
  const std::string before = ReadFile(CredentialsFile());
  EXPECT_EQ(before,
            "- profile: default\n  credentials:\n    api_key: K1\n    secret: S1\n"
            "- profile: prod\n  credentials:\n    api_key: K2\n    secret: S2\n");

  // A name already in use is refused only after all three prompts, and the file stays unchanged
  // byte for byte.
  auto again = Quelto({"configure"}, "K3\nS3\nprod\n");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.out, kPrompts);
  EXPECT_EQ(again.err, "Profile name \"prod\" already exists\n");
  EXPECT_EQ(ReadFile(CredentialsFile()), before);
}

TEST_F(Configure, WorkingDirectoryProfilesDoNotCountAsTaken) {
  // Configure writes only to the home file; the working directory's profile neither blocks
  // "default" nor gets changed.
  work.WriteFile(".quelto/credentials", "- profile: default\n");
  auto run = Quelto({"configure"}, "K\nS\n\n");
  EXPECT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(ReadFile(work.Join(".quelto/credentials")), "- profile: default\n");
}

TEST_F(Configure, RefusesToReplaceAnUndecodableFile) {
  // A mapping where a list belongs cannot be decoded. The error names the file, and the file is
  // kept as it was.
  home.WriteFile(".quelto/credentials", "{not: a list}\n");
  auto run = Quelto({"configure"}, "K\nS\n\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find(CredentialsFile()), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(CredentialsFile()), "{not: a list}\n");
}

// Ten runs at once keep all ten profiles: each holds the lock from its read
// to its rename.
TEST_F(Configure, ConcurrentRunsKeepEveryProfile) {
  // All ten children start before any is waited on, so they run at the same time against one home
  // directory.
  std::vector<std::unique_ptr<quelto::testing::Subprocess>> runs;
  for (int i = 0; i < 10; ++i) {
    quelto::testing::SubprocessOptions options;
    options.args = {"configure"};
    options.stdin_bytes = "K" + std::to_string(i) + "\nS\np" + std::to_string(i) + "\n";
    options.env = {{"HOME", home.path().string()}};
    options.cwd = work.path().string();
    options.time_limit = std::chrono::seconds(30);
    runs.push_back(
        std::make_unique<quelto::testing::Subprocess>(testing::TestClientPath(), options));
  }
  for (auto& run : runs) {
    quelto::testing::SubprocessResult result = run->Wait();
    EXPECT_EQ(result.exit_status, 0) << result.Describe();
  }
  // Reading the file back must give ten profiles, p0 to p9, each holding its own key K0 to K9.
  std::optional<Profiles> profiles = credentialsFromPath(home.Join(".quelto"));
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(profiles->size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const apiCredentialsProfile* p = credentialProfile(*profiles, "p" + std::to_string(i));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->credentials.api_key, "K" + std::to_string(i));
  }
}

TEST_F(Configure, ReplaceFixesAProfileAndKeepsTheOthersInOrder) {
  // The empty second answer saves "default" with an empty secret.
  ASSERT_EQ(Quelto({"configure"}, "K1\n\n\n").exit_status, 0);  // saved without a secret
  ASSERT_EQ(Quelto({"configure"}, "K2\nS2\nprod\n").exit_status, 0);
  auto refused = Quelto({"configure"}, "K1\nS1\n\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "Profile name \"default\" already exists\n");
  // --replace rewrites "default" where it stands, so prod still follows it.
  auto fixed = Quelto({"configure", "--replace"}, "K1\nS1\n\n");
  ASSERT_EQ(fixed.exit_status, 0) << fixed.Describe();
  EXPECT_EQ(fixed.out, kPrompts);
  EXPECT_EQ(ReadFile(CredentialsFile()),
            "- profile: default\n  credentials:\n    api_key: K1\n    secret: S1\n"
            "- profile: prod\n  credentials:\n    api_key: K2\n    secret: S2\n");
}

TEST_F(Configure, KeepsTheServiceSettingsAfterTheCredentials) {
  work.WriteFile("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // The endpoint loses its trailing slash, and the relative CA file is stored as an absolute path
  // under the work directory.
  auto run = Quelto({"configure", "--endpoint", "https://quelto.example.com/q/", "--ca-file",
                     "ca.pem"},
                    "K\nS\nlaptop\n");
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(run.out, kPrompts);
  EXPECT_EQ(ReadFile(CredentialsFile()),
            "- profile: laptop\n  credentials:\n    api_key: K\n    secret: S\n"
            "  endpoint: https://quelto.example.com/q\n"
            "  ca_file: " +
                work.Join("ca.pem") + "\n");
  // The file still reads as credentials, and a second profile keeps the first one's keys.
  ASSERT_EQ(Quelto({"configure", "--endpoint", "http://127.0.0.1:9"}, "K2\nS2\n\n").exit_status,
            0);
  EXPECT_EQ(ReadFile(CredentialsFile()),
            "- profile: laptop\n  credentials:\n    api_key: K\n    secret: S\n"
            "  endpoint: https://quelto.example.com/q\n"
            "  ca_file: " +
                work.Join("ca.pem") +
                "\n"
                "- profile: default\n  credentials:\n    api_key: K2\n    secret: S2\n"
                "  endpoint: http://127.0.0.1:9\n");
}

// Bad service settings are refused before any prompt, so standard output stays empty and no file
// is created.
TEST_F(Configure, RefusesBadServiceSettingsBeforeThePrompts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"configure", "--endpoint", "quelto.example.com"},
            "invalid service address \"quelto.example.com\" in --endpoint: it does not read as "
            "https://host[:port][/path]\n"},
           {{"configure", "--endpoint", "https://q.example.com?x"},
            "invalid service address \"https://q.example.com?x\" in --endpoint: a query has no "
            "place in it\n"},
           {{"configure", "--ca-file", "missing.pem"},
            "CA file missing.pem in --ca-file: No such file or directory\n"},
       }) {
    auto run = Quelto(c.args, "K\nS\n\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));
}

// Runs the test client on a pseudo-terminal, answering each prompt once it
// appears, and returns everything the terminal showed.
std::string RunOnTerminal(const std::string& home, const std::vector<std::string>& answers) {
  // The strings in storage outlive execve, which gets raw pointers into them. The child gets only
  // HOME and TERM=dumb.
  std::vector<std::string> args_storage = {testing::TestClientPath(), "configure"};
  std::vector<std::string> env_storage = {"HOME=" + home, "TERM=dumb"};
  std::vector<char*> argv, envp;
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  // forkpty makes the terminal's slave side the child's standard input, output and error, so the
  // client sees a real terminal.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return "forkpty failed";
  std::string screen;
  const std::vector<std::string> prompts = {"API Key: ", "API Secret: ", "Profile name"};
  size_t answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // An answer is sent only once its prompt has appeared after the previous prompt's first
    // appearance, so no answer is typed before the client asks for it. "Profile name" has no colon
    // because the text after it holds the default.
    if (answered < answers.size() && screen.find(prompts[answered]) != std::string::npos &&
        (answered == 0 || screen.find(prompts[answered]) > screen.find(prompts[answered - 1]))) {
      std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
    }
    pollfd fd{master, POLLIN, 0};
    // Waiting at most 100 ms lets the loop check again for prompts and for the deadline.
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[1024];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child is gone
    screen.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  // A child still running when the loop ends is killed, and the final waitpid reaps it either way.
  if (::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return screen;
}

TEST_F(Configure, TheSecretIsNotEchoedOnATerminal) {
  // The key is echoed back on the terminal and the secret is not, yet the secret still reaches the
  // file.
  std::string screen = RunOnTerminal(home.path().string(), {"VISIBLEKEY", "SECRETWORD", "tty"});
  EXPECT_NE(screen.find("VISIBLEKEY"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("SECRETWORD"), std::string::npos) << screen;
  EXPECT_NE(ReadFile(CredentialsFile()).find("secret: SECRETWORD"), std::string::npos);
}

}  // namespace
}  // namespace quelto::cli
