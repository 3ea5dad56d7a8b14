/*
 * Runs the interactive configure command. ConfigureAction checks --endpoint and --ca-file, then
 * Configure prompts for key, secret and profile name and hands the profile to writeCredentials.
 * The secret is read inside an EchoOff scope, which turns terminal echo off and installs handlers
 * for SIGINT, SIGTERM, SIGHUP and SIGQUIT. Those handlers restore echo before the signal takes its
 * default action. The saved terminal settings and descriptor are globals because the signal
 * handler can reach nothing else.
 */
#include "cli/configure.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/service_endpoint.h"

namespace quelto::cli {
namespace {

// Newline is not blank: it ends the answer in ReadAnswer.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Echo is off only while the secret is typed; a signal that ends the process
// meanwhile must not leave the user's terminal silent.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_fd = -1;

// Puts the saved settings back, then restores the default action and re-raises, so the process
// still ends by the same signal.
extern "C" void RestoreEchoAndReraise(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoOff {
 public:
  explicit EchoOff(std::FILE* in) {
    int fd = ::fileno(in);
    // On a pipe, a file or a failed read of the settings nothing changes and active() stays false,
    // so Configure writes no extra line end.
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &g_saved_termios) != 0) return;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndReraise;
    // The handlers go in before echo is turned off, so there is never a moment with echo off and
    // no handler. The old handlers are kept in previous_ for Restore.
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    // Set before tcsetattr so that a signal arriving in between still restores the terminal.
    g_echo_fd = fd;
    // TCSANOW: input typed ahead is kept.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      // A failed change undoes the handlers and leaves active_ false, so the destructor does
      // nothing.
      Restore();
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (active_) Restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return active_; }

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  void Restore() {
    ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
    g_echo_fd = -1;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

  bool active_ = false;
  std::array<struct sigaction, 4> previous_{};
};

}  // namespace

std::string ReadAnswer(std::FILE* in) {
  std::string word;
  int c = std::getc(in);
  while (c != EOF && c != '\n' && IsBlank(c)) c = std::getc(in);
  while (c != EOF && c != '\n' && !IsBlank(c)) {
    word.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  while (c != EOF && c != '\n') c = std::getc(in);
  return word;
}

Status Configure(const ProfileSources& sources, Console& console, bool replace,
                 const ProfileService& service) {
  // A prompt that cannot be shown fails the run before anything is saved.
  if (Status shown = WriteOut(console, "API Key: "); !shown.ok()) return shown;
  apiCredentialsProfile profile;
  profile.credentials.api_key = ReadAnswer(console.in);
  {
    // Echo goes off before the prompt shows, so a quick answer is not echoed.
    EchoOff echo_off(console.in);
    if (Status shown = WriteOut(console, "API Secret: "); !shown.ok()) return shown;
    profile.credentials.secret = ReadAnswer(console.in);
    // The line end typed after the secret was not echoed either.
    if (echo_off.active()) {
      if (Status shown = WriteOut(console, "\n"); !shown.ok()) return shown;
    }
  }
  if (Status shown = WriteOut(console, "Profile name [default]: "); !shown.ok()) return shown;
  profile.profile = ReadAnswer(console.in);
  // An empty answer, including end of input, picks the default profile name.
  if (profile.profile.empty()) profile.profile = std::string(kDefaultProfile);
  profile.service = service;
  return writeCredentials(sources.default_path, profile, replace);
}

Status ConfigureAction(const ProfileSources& sources, const Context& c) {
  ProfileService service;
  if (const std::string endpoint = c.String("endpoint"); !endpoint.empty()) {
    Result<std::string> address = ParseServiceAddress(endpoint);
    if (!address.ok()) {
      return Error("invalid service address \"" + endpoint +
                   "\" in --endpoint: " + address.error().message());
    }
    service.endpoint = *address;
  }
  if (const std::string ca_file = c.String("ca-file"); !ca_file.empty()) {
    // Kept absolute: the profile is used from any working directory.
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(ca_file, error);
    if (!error) {
      // Opening alone does not rule out a directory, so that is tested separately. A failed open
      // reports its errno, or ENOENT when errno was left at 0.
      std::ifstream readable(path);
      if (!readable || std::filesystem::is_directory(path, error)) {
        error = std::make_error_code(readable ? std::errc::is_a_directory
                                              : std::errc(errno != 0 ? errno : ENOENT));
      }
    }
    if (error) return Error("CA file " + ca_file + " in --ca-file: " + error.message());
    // lexically_normal drops . and .. parts without touching the file system.
    service.ca_file = path.lexically_normal().string();
  }
  return Configure(sources, c.console(), c.Bool("replace"), service);
}

}  // namespace quelto::cli
