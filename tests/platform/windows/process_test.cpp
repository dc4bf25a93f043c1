/*
 * Checks the listing, opening and starting of processes and the splitting of command lines, using
 * real processes on Linux. Most start tests run a small probe program, wait for the report it
 * writes about itself, and compare that with what the caller passed or set up. Reports are read
 * through WaitForReport and the lookups All and One. Probes started with "hold" run until the test
 * ends them with a signal, and HasNoChildren confirms that no child process is left behind.
 */
#include "platform/windows/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/tool_help.h"
#include "tests/platform/windows/windows_test_util.h"

namespace {

using winstub_test::StandInFolder;
using winstub_test::WriteFile;

const std::string kProbe = WINSTUB_PROBE_PATH;

std::wstring Wide(const std::string& text) { return mesharo::FromUtf8(text).str(); }

// The scene paths and probe paths come with slashes; this turns them into the form with
// backslashes that CreateProcessW has to accept too.
std::wstring Backslashed(std::wstring path) {
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

std::string SelfExecutable() {
  char buffer[4096];
  // readlink does not write a terminating null, so the string is built from the returned length.
  // On failure the result is empty.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// What the probe wrote, by line key ("fd", "arg", ...), values in order.
using Report = std::multimap<std::string, std::string>;

// Waits up to 1000 * 10 ms = 10 seconds. The probe writes under another name and renames the file
// when it is complete, so a file that exists can be read at once without meeting half a report.
Report WaitForReport(const std::string& path) {
  for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Report report;
  std::istringstream in(winstub_test::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first space only, since values may contain spaces themselves: "arg probe name"
    // gives the key "arg" and the value "probe name". A line without a space becomes a key with an
    // empty value.
    const auto space = line.find(' ');
    report.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return report;
}

std::vector<std::string> All(const Report& report, const std::string& key) {
  std::vector<std::string> values;
  // A multimap keeps equal keys in the order of insertion, so descriptors and arguments come out
  // in the order in which the probe wrote them.
  for (auto [it, end] = report.equal_range(key); it != end; ++it) values.push_back(it->second);
  return values;
}

// For keys that must occur exactly once. Otherwise the result is a text such as "<0 values>",
// which fails the comparison and shows the reason in the test output.
std::string One(const Report& report, const std::string& key) {
  const auto values = All(report, key);
  return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

// Waits until the process has ended (gone, or a zombie of whoever adopted it).
bool WaitEnded(pid_t pid) {
  // Gives up after 500 * 10 ms = 5 seconds. A zombie counts as ended because whoever adopted the
  // process may not have collected it yet.
  for (int i = 0; i < 500; ++i) {
    const char state = winstub_test::StateOf(pid).first;
    if (state == '-' || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// waitpid fails with ECHILD only if there is no child at all. A child that is still running gives
// 0, and one that has ended but was not collected gives its pid, so both make this false.
bool HasNoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The command line is taken by value because CreateProcessW wants a writable buffer. An empty one
// is passed as null, which lets the tests tell "no command line" from a given one.
BOOL Start(const wchar_t* application, std::wstring commandLine, const wchar_t* folder,
           PROCESS_INFORMATION& info, DWORD flags = NORMAL_PRIORITY_CLASS,
           void* environment = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // Cleared before each call, so that after a failed start the handles are null and not leftovers.
  info = PROCESS_INFORMATION{};
  return CreateProcessW(application, commandLine.empty() ? nullptr : commandLine.data(), nullptr,
                        nullptr, FALSE, flags, environment, folder, &startup, &info);
}

TEST(Processes, SnapshotListsProcessesByExecutableName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));  // dwSize not set
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));

  entry.dwSize = sizeof(entry);
  int count = 0;
  bool foundSelf = false;
  DWORD first = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // Remembered to show further down that a new Process32FirstW goes back to the same entry.
    if (count++ == 0) first = entry.th32ProcessID;
    if (entry.th32ProcessID != static_cast<DWORD>(getpid())) continue;
    foundSelf = true;
    const std::string self = SelfExecutable();
    // The entry holds the file name without its folder, so the path of this program is cut after
    // the last slash.
    EXPECT_EQ(std::wstring(entry.szExeFile), Wide(self.substr(self.rfind('/') + 1)));
    EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
    EXPECT_GE(entry.cntThreads, 1u);
    EXPECT_EQ(entry.dwSize, sizeof(entry));
  }
  // Running out of entries is reported as an error code, which tells a finished walk from a failed
  // one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(foundSelf);
  EXPECT_GT(count, 1);
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));  // the walk restarts
  EXPECT_EQ(entry.th32ProcessID, first);

  EXPECT_TRUE(CloseHandle(snapshot));
  EXPECT_FALSE(CloseHandle(snapshot));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(Process32NextW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Without TH32CS_SNAPPROCESS the snapshot is valid but empty: the handle can be closed as usual,
  // and the first step already reports the end.
  HANDLE empty = CreateToolhelp32Snapshot(0, 0);
  EXPECT_FALSE(Process32FirstW(empty, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(CloseHandle(empty));
}

TEST(Processes, OpenProcessGivesTheFullExecutablePath) {
  HANDLE self =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(self, nullptr);
  WCHAR path[MAX_PATH];
  const std::wstring expected = Wide(SelfExecutable());
  ASSERT_LT(expected.size(), static_cast<std::size_t>(MAX_PATH));
  EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, path, MAX_PATH), expected.size());
  EXPECT_EQ(std::wstring(path), expected);
  // Cut to fit, always terminated.
  EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, path, 5), 4u);
  // A size of 5 leaves room for 4 characters and the null, and the returned length does not
  // include the null.
  EXPECT_EQ(std::wstring(path), expected.substr(0, 4));
  EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, path, 0), 0u);
  // Only null, meaning the program itself, is accepted as module.
  EXPECT_EQ(K32GetModuleFileNameExW(self, reinterpret_cast<HMODULE>(self), path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(self));
  EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, path, MAX_PATH), 0u);

  // No process has the id pid_max.
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  DWORD unused = 0;
  // Linux hands out ids below pid_max, so this number cannot belong to a running process.
  pidMax >> unused;
  // 0x410 is PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, the same access as above, so only the id
  // can be the cause of the failure.
  EXPECT_EQ(OpenProcess(0x410, FALSE, unused), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(0x410, FALSE, 0), nullptr);
}

TEST(Processes, StartedProgramIsDetachedAndInheritsNothing) {
  StandInFolder folder;
  // Descriptors and signal settings of the caller that must not reach the program.
  const int leakedFile = open(folder.native(L"leak").c_str(), O_CREAT | O_WRONLY, 0600);
  int leakedPipe[2];
  // Neither the file nor the pipe is marked close-on-exec, so all three descriptors would reach
  // the program if starting it did not close them.
  ASSERT_EQ(pipe(leakedPipe), 0);
  // Ignored signals and the signal mask survive exec, so they have to be reset explicitly for the
  // new program. The environment, set below, is the one thing that is meant to be passed on.
  signal(SIGUSR1, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  setenv("WINSTUB_PROBE_VALUE", "inherited", 1);

  const std::string reportPath = folder.native(L"report");
  PROCESS_INFORMATION info;
  // Paths with backslashes, as the system writes them.
  const BOOL started =
      Start(Backslashed(Wide(kProbe)).c_str(), L"\"probe name\" \"" + Wide(reportPath) + L"\" hold",
            Backslashed(folder.path()).c_str(), info);
  // The caller's settings are restored before the first assertion that can end the test, so that a
  // failure does not carry them into later tests.
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGUSR1, SIG_DFL);
  close(leakedFile);
  close(leakedPipe[0]);
  close(leakedPipe[1]);
  ASSERT_TRUE(started) << GetLastError();

  const Report report = WaitForReport(reportPath);
  const auto pid = static_cast<pid_t>(info.dwProcessId);
  // The id returned has to be that of the program itself and not that of the process in between.
  EXPECT_EQ(One(report, "pid"), std::to_string(pid));
  EXPECT_EQ(All(report, "fd"),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // The application parameter chooses the program, while the first argument comes from the command
  // line, here a name that differs from the file.
  EXPECT_EQ(All(report, "arg"), (std::vector<std::string>{"probe name", reportPath, "hold"}));
  // The link target has no slash at the end, whereas the folder's native path has one.
  EXPECT_EQ(One(report, "cwd") + "/", folder.native());
  // A session and a process group of its own keep signals meant for the caller's terminal or group
  // away from the program.
  EXPECT_NE(One(report, "sid"), std::to_string(getsid(0)));
  EXPECT_NE(One(report, "pgid"), std::to_string(getpgrp()));
  EXPECT_TRUE(All(report, "ignored").empty());
  EXPECT_TRUE(All(report, "blocked").empty());
  EXPECT_EQ(One(report, "env"), "inherited");
  unsetenv("WINSTUB_PROBE_VALUE");

  // Never our child, and the process in between is reaped.
  EXPECT_NE(winstub_test::StateOf(pid).second, getpid());
  EXPECT_TRUE(HasNoChildren());

  WCHAR path[MAX_PATH];
  ASSERT_GT(K32GetModuleFileNameExW(info.hProcess, nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(path), Wide(kProbe));

  // The probe was started with "hold" and would otherwise wait forever.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitEnded(pid));
  // The handle stays open after the process has ended, but there is no path to read any more. That
  // is a different error from the one for a closed handle.
  EXPECT_EQ(K32GetModuleFileNameExW(info.hProcess, nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  EXPECT_TRUE(HasNoChildren());
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
  EXPECT_FALSE(CloseHandle(info.hThread));
}

TEST(Processes, StartedProgramOutlivesTheCaller) {
  StandInFolder folder;
  const std::string reportPath = folder.native(L"report");
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  // The child plays the caller. It leaves with _exit so that it neither runs the rest of the tests
  // nor flushes output buffers copied from the parent, and it passes the probe's id through the
  // pipe.
  if (caller == 0) {
    PROCESS_INFORMATION info;
    const BOOL ok =
        Start(Wide(kProbe).c_str(), L"probe \"" + Wide(reportPath) + L"\" hold", nullptr, info);
    const DWORD pid = ok ? info.dwProcessId : 0;
    _exit(write(channel[1], &pid, sizeof(pid)) == sizeof(pid) && ok ? 0 : 1);
  }
  // With the write end closed here, the read below returns at once if the child dies without
  // writing, instead of blocking.
  close(channel[1]);
  DWORD pid = 0;
  ASSERT_EQ(read(channel[0], &pid, sizeof(pid)), static_cast<ssize_t>(sizeof(pid)));
  close(channel[0]);
  int status = 0;
  // From here on the caller is gone and collected, so whatever the checks below find has outlived
  // it.
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(One(WaitForReport(reportPath), "pid"), std::to_string(pid));
  const auto [state, parent] = winstub_test::StateOf(static_cast<pid_t>(pid));
  EXPECT_NE(state, '-');
  EXPECT_NE(state, 'Z');
  // The program belongs neither to the ended caller nor to this process; some other process has
  // adopted it.
  EXPECT_NE(parent, caller);
  EXPECT_NE(parent, getpid());
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(WaitEnded(static_cast<pid_t>(pid)));
}

TEST(Processes, EnvironmentBlocksAndProgramFromTheCommandLine) {
  StandInFolder folder;
  struct Case {
    const char* name;
    DWORD flags;
    std::vector<char> narrow;
    std::vector<wchar_t> wide;
  };
  // The length has to be given because the block contains nulls, at which a plain conversion would
  // stop. 8 + 20 + 12 + 1 = 41 characters are written out, and the literal's own closing null
  // makes 42: the empty string that ends the block.
  const std::string narrowBlock("OTHER=1\0WINSTUB_PROBE_VALUE=narrow block\0", 42);
  // Counted the same way: 20 + 6 + 1 = 27, and the closing null makes 28.
  const std::wstring wideBlock(L"WINSTUB_PROBE_VALUE=wide \u00e9\0", 28);
  const Case cases[] = {
      {"narrow", 0, std::vector<char>(narrowBlock.begin(), narrowBlock.end()), {}},
      {"wide",
       CREATE_UNICODE_ENVIRONMENT,
       {},
       std::vector<wchar_t>(wideBlock.begin(), wideBlock.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> narrow = c.narrow;
    std::vector<wchar_t> wide = c.wide;
    narrow.push_back('\0');
    wide.push_back(L'\0');
    const std::string reportPath = folder.native(Wide(c.name));
    PROCESS_INFORMATION info;
    // Without an application the program is taken from the first, quoted part of the command line,
    // which therefore also arrives as first argument.
    ASSERT_TRUE(Start(nullptr, L"\"" + Wide(kProbe) + L"\" " + Wide(reportPath), nullptr, info,
                      c.flags, c.wide.empty() ? static_cast<void*>(narrow.data()) : wide.data()));
    const Report report = WaitForReport(reportPath);
    // The wide block has to reach the program as UTF-8, where the last letter takes the two bytes
    // C3 A9.
    EXPECT_EQ(One(report, "env"), c.wide.empty() ? "narrow block" : "wide \xC3\xA9");
    EXPECT_EQ(All(report, "arg"), (std::vector<std::string>{kProbe, reportPath}));
    // No "hold" was passed, so the probe ends by itself and only the handles remain to be closed.
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
}

TEST(Processes, StartFailuresAreReported) {
  StandInFolder folder;
  WriteFile(folder.native(L"plain.txt"), "text");
  WriteFile(folder.native(L"garbage"), "not a program at all\n", true);
  const std::wstring probe = Wide(kProbe);
  // An empty application is passed on as null. Each row spoils one thing, so that its error code
  // can be told apart: a file used as a folder, for instance, gives ERROR_PATH_NOT_FOUND, while a
  // missing file gives ERROR_FILE_NOT_FOUND.
  struct Case {
    std::wstring application;
    std::wstring commandLine;
    const wchar_t* folder;
    DWORD flags;
    LONG error;
  } const cases[] = {
      {folder.path() + L"missing", L"", nullptr, 0, ERROR_FILE_NOT_FOUND},
      {folder.path() + L"plain.txt\\x", L"", nullptr, 0, ERROR_PATH_NOT_FOUND},
      {folder.path(), L"", nullptr, 0, ERROR_ACCESS_DENIED},
      {folder.path() + L"plain.txt", L"", nullptr, 0, ERROR_ACCESS_DENIED},
      {folder.path() + L"garbage", L"", nullptr, 0, ERROR_BAD_EXE_FORMAT},
      {probe, L"", L"/no/such/folder", 0, ERROR_DIRECTORY},
      {probe, L"", nullptr, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
      {L"", L"", nullptr, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.application);
    PROCESS_INFORMATION info;
    EXPECT_FALSE(Start(c.application.empty() ? nullptr : c.application.c_str(), c.commandLine,
                       c.folder, info, c.flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    EXPECT_EQ(info.hProcess, nullptr);
  }
  PROCESS_INFORMATION info{};
  // Program and result structure are valid here, so it is the missing STARTUPINFOW that is
  // refused.
  EXPECT_FALSE(CreateProcessW(probe.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A start that fails late may already have created a process in between; that one has to be
  // collected as well.
  EXPECT_TRUE(HasNoChildren());
}

TEST(Processes, CommandLinesSplitByWindowsRules) {
  // Expected results follow the Windows quoting rules. In the row for an even count the line reads
  // p "a\\" b: two backslashes before the quote become one and the quote closes the argument. A
  // blank line gives no arguments at all, whereas "" after the program name gives one empty
  // argument.
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } const cases[] = {
      {L"", {}},
      {L"   ", {}},
      {L"prog", {L"prog"}},
      {L"  \"C:\\Program Files\\a.exe\" x", {L"C:\\Program Files\\a.exe", L"x"}},
      {L"C:\\dir\\a\\\"b c", {L"C:\\dir\\a\\\"b", L"c"}},  // no escapes in the program name
      {L"p a\tb  \"c d\"", {L"p", L"a", L"b", L"c d"}},
      {L"p a\\\\b", {L"p", L"a\\\\b"}},            // backslashes alone are literal
      {L"p a\\\"b", {L"p", L"a\"b"}},              // odd count before a quote: a quote
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},    // even count: half, then the quote ends
      {L"p \"a\"\"b\" c", {L"p", L"a\"b", L"c"}},  // "" inside quotes
      {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
      {L"p \"\"", {L"p", L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(winstub::SplitCommandLine(c.line), c.args);
  }
}

}  // namespace
