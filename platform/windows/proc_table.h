// Reading the operating system's process table (/proc) for the process calls of the Windows
// services stand-in. Internal to platform/windows. Every function reads afresh and is
// thread-safe; a process may exit between two calls, which each caller must allow for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstub::internal {

struct ProcStat {
  pid_t parent = 0;
  char state = '?';  // 'R', 'S', 'Z' (zombie), ...
  std::uint32_t threads = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot; with the pid it names one process
};

// The ids of all processes (thread-group leaders), in ascending order.
std::vector<pid_t> ListProcesses();
std::optional<ProcStat> ReadStat(pid_t pid);
// The full path of the file the process runs. No value when the process is gone or runs no file
// (a kernel thread, a zombie); *error receives the errno of the failed look-up when given.
std::optional<std::string> ReadExecutablePath(pid_t pid, int* error = nullptr);
// The executable's file name: from its path when readable, else from the process's own name.
std::string ReadExecutableName(pid_t pid);

}  // namespace winstub::internal
