// peak-rss: runs a command several times and prints, as one JSON line, the
// peak resident memory of the command itself (getrusage of the child, not of
// any shell), and how many runs failed.
//
//   peak-rss --runs N [--label TEXT] -- COMMAND [ARGS...]
//
// The command's standard output goes to /dev/null; standard error stays.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  int runs = 10;
  std::string label;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--label") == 0)
      label = argv[++i];
  }
  if (i >= argc || runs < 1) {
    std::fprintf(stderr, "usage: peak-rss --runs N [--label TEXT] -- COMMAND [ARGS...]\n");
    return 2;
  }
  char** command = argv + i;
  std::vector<long> peaks;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("peak-rss: fork");
      return 1;
    }
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execvp(command[0], command);
      std::perror("peak-rss: exec");
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
      std::perror("peak-rss: wait4");
      return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    peaks.push_back(usage.ru_maxrss);  // kB on Linux
  }
  std::sort(peaks.begin(), peaks.end());
  // Labels are plain words chosen by the caller; no JSON escaping is needed.
  std::printf(
      "{\"label\":\"%s\",\"runs\":%d,\"failures\":%d,\"max_rss_kb\":%ld,"
      "\"median_rss_kb\":%ld}\n",
      label.c_str(), runs, failures, peaks.back(), peaks[peaks.size() / 2]);
  return failures == 0 ? 0 : 1;
}
