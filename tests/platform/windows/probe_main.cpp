// winstub_probe: a program the process tests start. It writes what it inherited (descriptors,
// session, folder, arguments, signal state, one environment variable) to the file named by its
// first argument, then exits, or with "hold" as second argument waits until it is terminated.
// Started without arguments (as a receiving application is), it only waits.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    for (;;) pause();
  }
  const std::string report = argv[1];
  const std::string partial = report + ".partial";
  // Listed before the report file is opened, so that only inherited descriptors appear.
  std::string descriptors;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      descriptors += std::string("fd ") + entry->d_name + " " +
                     LinkTarget(std::string("/proc/self/fd/") + entry->d_name) + "\n";
    }
    closedir(dir);
  }
  {
    std::ofstream out(partial);
    out << "pid " << getpid() << "\n";
    out << "ppid " << getppid() << "\n";
    out << "sid " << getsid(0) << "\n";
    out << "pgid " << getpgrp() << "\n";
    out << "cwd " << LinkTarget("/proc/self/cwd") << "\n";
    for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
    out << descriptors;
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int sig = 1; sig < 32; ++sig) {
      struct sigaction action {};
      if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
        out << "ignored " << sig << "\n";
      if (sigismember(&blocked, sig) == 1) out << "blocked " << sig << "\n";
    }
    const char* value = std::getenv("WINSTUB_PROBE_VALUE");
    out << "env " << (value ? value : "-") << "\n";
  }
  std::rename(partial.c_str(), report.c_str());
  if (argc >= 3 && std::string(argv[2]) == "hold") {
    for (;;) pause();
  }
  return 0;
}
