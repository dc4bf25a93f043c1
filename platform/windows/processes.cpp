#include "platform/windows/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mesharo/core/files.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/windows/handle_table.h"
#include "platform/windows/proc_table.h"

extern char** environ;

namespace {

using winstub::internal::KernelObject;

// One process: its id and start time, so that a reused id is not mistaken for it.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(pid_t pid, std::optional<std::uint64_t> startTime)
      : pid_(pid), startTime_(startTime) {}
  pid_t pid() const { return pid_; }
  // Whether the process still runs (a zombie has ended).
  bool IsAlive() const {
    const auto stat = winstub::internal::ReadStat(pid_);
    return startTime_ && stat && stat->startTime == *startTime_ && stat->state != 'Z';
  }

 private:
  pid_t pid_;
  std::optional<std::uint64_t> startTime_;  // none: the process had ended when it was opened
};

// The first thread of a started process.
class ThreadObject : public KernelObject {};

std::optional<std::uint64_t> StartTime(pid_t pid) {
  const auto stat = winstub::internal::ReadStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

HANDLE AddObject(std::shared_ptr<KernelObject> object) {
  return reinterpret_cast<HANDLE>(winstub::internal::AddHandle(std::move(object)));
}

DWORD StartError(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// What the forked processes report to the caller through the start pipe.
struct StartReport {
  enum Kind : int { kStarted = 1, kForkFailed = 2, kStartFailed = 3 };
  int kind;
  int value;  // the new process's id, or an errno
};

void Report(int fd, StartReport::Kind kind, int value) {
  const StartReport report{kind, value};
  // A report is smaller than PIPE_BUF, so the write is atomic; nothing useful can be done when it
  // fails.
  [[maybe_unused]] const ssize_t written = write(fd, &report, sizeof(report));
}

// Closes every descriptor from `first` up, except `keep`. Only system calls: this runs between
// fork and exec.
void CloseDescriptorsFrom(int first, int keep) {
  auto closeRange = [](unsigned int from, unsigned int to) {
    if (from > to) return;
    if (close_range(from, to, 0) == 0) return;
    rlimit limit{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = from; fd <= to && fd < top; ++fd) close(static_cast<int>(fd));
  };
  closeRange(static_cast<unsigned int>(first), static_cast<unsigned int>(keep - 1));
  closeRange(static_cast<unsigned int>(keep + 1), ~0u);
}

// Everything the forked processes need, prepared before the fork: after it only system calls
// that are safe in a child of a multithreaded process are made.
struct StartPlan {
  std::string path;
  std::string folder;  // empty: keep the current folder
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool ownEnvironment = false;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The grandchild: becomes the new program. Never returns.
[[noreturn]] void BecomeProgram(const StartPlan& plan, int reportFd, int nullFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals would stay ignored across exec; handlers are reset by exec itself.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) {
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      sigaction(sig, &standard, nullptr);
    }
  }
  // Above the standard descriptors first, so that the dup2 calls below never meet themselves.
  const int report = fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  const int null = fcntl(nullFd, F_DUPFD_CLOEXEC, 3);
  if (report < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    Report(report < 0 ? reportFd : report, StartReport::kStartFailed, errno);
    _exit(127);
  }
  CloseDescriptorsFrom(3, report);
  if (!plan.folder.empty() && chdir(plan.folder.c_str()) != 0) {
    Report(report, StartReport::kStartFailed, errno == ENOENT ? ENOTDIR : errno);
    _exit(127);
  }
  execve(plan.path.c_str(), plan.argv.data(), plan.ownEnvironment ? plan.envp.data() : environ);
  Report(report, StartReport::kStartFailed, errno);
  _exit(127);
}

// The first child: leaves the caller's session and forks the program, so that the program is
// not the caller's child and is adopted (and reaped) by the system when it ends.
[[noreturn]] void StartDetached(const StartPlan& plan, int reportFd, int nullFd) {
  setsid();
  const pid_t program = fork();
  if (program == 0) BecomeProgram(plan, reportFd, nullFd);
  if (program < 0)
    Report(reportFd, StartReport::kForkFailed, errno);
  else
    Report(reportFd, StartReport::kStarted, static_cast<int>(program));
  _exit(0);
}

// A Windows environment block: strings ending at a zero, the block at an empty string.
template <class Char>
std::vector<std::string> ReadEnvironmentBlock(const Char* block) {
  std::vector<std::string> env;
  while (*block != Char(0)) {
    std::basic_string<Char> entry(block);
    block += entry.size() + 1;
    if constexpr (sizeof(Char) == 1)
      env.emplace_back(entry);
    else
      env.push_back(mesharo::ToUtf8(entry));
  }
  return env;
}

}  // namespace

HANDLE OpenProcess(DWORD access, BOOL /*inheritHandle*/, DWORD processId) {
  const auto pid = static_cast<pid_t>(processId);
  if (pid <= 0 || !winstub::internal::ReadStat(pid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto startTime = StartTime(pid);
  if ((access & (PROCESS_VM_READ | PROCESS_QUERY_INFORMATION)) != 0) {
    int error = 0;
    if (!winstub::internal::ReadExecutablePath(pid, &error) &&
        (error == EACCES || error == EPERM)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  HANDLE handle = AddObject(std::make_shared<ProcessObject>(pid, startTime));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
  const auto object =
      winstub::internal::FindHandleOf<ProcessObject>(reinterpret_cast<std::uintptr_t>(process));
  if (!object || module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  fileName[0] = L'\0';
  const auto path = winstub::internal::ReadExecutablePath(object->pid());
  // Read the path first and check the process afterwards, so that a path read from a reused id
  // is never handed out.
  if (!path || !object->IsAlive()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return 0;
  }
  const std::wstring wide = mesharo::FromUtf8(*path).str();
  const std::size_t length = std::min<std::size_t>(wide.size(), size - 1);
  wide.copy(fileName, length);
  fileName[length] = L'\0';
  return static_cast<DWORD>(length);
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL /*inheritHandles*/,
                    DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  if (startupInfo == nullptr || processInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((creationFlags & CREATE_SUSPENDED) != 0) return Fail(ERROR_NOT_SUPPORTED);

  std::vector<std::wstring> args;
  if (commandLine != nullptr) args = winstub::SplitCommandLine(commandLine);
  const std::wstring program =
      applicationName != nullptr ? applicationName : (args.empty() ? L"" : args.front());
  if (program.empty()) return Fail(ERROR_INVALID_PARAMETER);
  if (args.empty()) args.push_back(program);

  StartPlan plan;
  plan.path = mesharo::fileNativePath(mesharo::fileMakeAbsolutePath(program.c_str(), L""));
  struct stat info {};
  if (stat(plan.path.c_str(), &info) != 0) return Fail(StartError(errno));
  if (S_ISDIR(info.st_mode) || access(plan.path.c_str(), X_OK) != 0)
    return Fail(ERROR_ACCESS_DENIED);
  if (currentDirectory != nullptr) {
    plan.folder = mesharo::fileNativePath(currentDirectory);
    if (!mesharo::fileIsDirectory(currentDirectory)) return Fail(ERROR_DIRECTORY);
  }
  for (const std::wstring& arg : args) plan.args.push_back(mesharo::ToUtf8(arg));
  if (environment != nullptr) {
    plan.ownEnvironment = true;
    plan.env = (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0
                   ? ReadEnvironmentBlock(static_cast<const wchar_t*>(environment))
                   : ReadEnvironmentBlock(static_cast<const char*>(environment));
  }
  for (std::string& arg : plan.args) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.env) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);

  const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return Fail(StartError(errno));
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    const int error = errno;
    close(nullFd);
    return Fail(StartError(error));
  }
  const pid_t child = fork();
  if (child == 0) StartDetached(plan, pipeFds[1], nullFd);
  const int forkError = errno;
  close(pipeFds[1]);
  close(nullFd);

  // The reports end when the program has started (its copy of the pipe closes at exec) or both
  // children have exited.
  std::optional<pid_t> started;
  int startError = child < 0 ? forkError : 0;
  StartReport report{};
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n =
        read(pipeFds[0], reinterpret_cast<char*>(&report) + filled, sizeof(report) - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled < sizeof(report)) continue;
    filled = 0;
    if (report.kind == StartReport::kStarted)
      started = static_cast<pid_t>(report.value);
    else
      startError = report.value != 0 ? report.value : EINVAL;
  }
  close(pipeFds[0]);
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!started || startError != 0) return Fail(StartError(startError != 0 ? startError : EINVAL));

  const auto startTime = StartTime(*started);
  processInformation->hProcess = AddObject(std::make_shared<ProcessObject>(*started, startTime));
  processInformation->hThread = AddObject(std::make_shared<ThreadObject>());
  processInformation->dwProcessId = static_cast<DWORD>(*started);
  processInformation->dwThreadId = static_cast<DWORD>(*started);
  return TRUE;
}

namespace winstub {

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine) {
  std::vector<std::wstring> args;
  if (commandLine == nullptr) return args;
  const std::wstring_view line(commandLine);
  const auto white = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t i = 0;
  while (i < line.size() && white(line[i])) ++i;
  if (i == line.size()) return args;

  // The program name: up to the closing quote when quoted, else up to white space; no escapes.
  std::wstring program;
  if (line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !white(line[i]); ++i) program += line[i];
  }
  args.push_back(program);

  for (;;) {
    while (i < line.size() && white(line[i])) ++i;
    if (i == line.size()) return args;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !white(line[i]))) {
      if (line[i] == L'\\') {
        std::size_t count = 0;
        for (; i < line.size() && line[i] == L'\\'; ++i) ++count;
        const bool beforeQuote = i < line.size() && line[i] == L'"';
        arg.append(beforeQuote ? count / 2 : count, L'\\');
        if (beforeQuote && count % 2 == 1) {
          arg += L'"';
          ++i;
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';  // "" inside quotes: a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

}  // namespace winstub
