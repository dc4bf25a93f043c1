// Finding, starting and waiting for the receiving application, on the Windows services stand-in
// pointed at a temporary folder: registrations and launcher manifests are real files there, and
// the programs started are real processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/windows.h"
#include "tests/linktag/sender/sender_fixture.h"
#include "tests/platform/windows/windows_test_util.h"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn below,
// so the spawned sender process starts with the environment of this test program.
extern char** environ;

namespace mesharo::testing {
namespace {

using SE = SenderCallbacks::SenderError;
using winstub_test::StandInFolder;
using winstub_test::WriteFile;

// The section line ends in a newline, so a value line can be appended directly. Registration adds
// the default value, and one case below adds a named value instead to get a key without a default.
constexpr const char* kAppPathsSection =
    "[Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Lumora2020.1.exe]\n";
constexpr const wchar_t* kManifest = L"ProgramData/Zentor/CorvaneLauncher/LauncherInstalled.dat";

// The using-declarations make these inherited operations callable from the tests. The running and
// setup checks are called on the class without a sender object, while LaunchReceiver needs one
// that knows its server address.
class LaunchSender : public TestSender {
 public:
  using SenderCallbacks::IsReceiverRunning;
  using SenderCallbacks::IsReceiverSetup;
  using SenderCallbacks::LaunchReceiver;
};

std::wstring Wide(const std::string& text) { return FromUtf8(text).str(); }

// Reads the link the kernel keeps for the running program. The error_code overload does not throw,
// so a failure gives an empty string.
std::string SelfExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// A hive whose "App Paths" key has `value` ("sz:...", "dword:...") as its default value.
std::string Registration(const std::string& value) {
  // "@" stands for the default value of the key. Registration("dword:00000001") gives the section
  // line followed by "@=dword:00000001".
  return std::string(kAppPathsSection) + "@=" + value + "\n";
}

// One application entry of a launcher manifest, in the launcher's layout.
std::string ManifestEntry(const std::string& location, const std::string& app,
                          const std::string& version) {
  // Each field gets a line of its own, in the order location, name, version, and the closing brace
  // comes last. That order matters to a line reader: by the time the name line is read, the
  // location is already known, and the brace line then ends the entry.
  return "\t\t{\n"
         "\t\t\t\"InstallLocation\": \"" +
         location +
         "\",\n"
         "\t\t\t\"NamespaceId\": \"0a1b\",\n"
         "\t\t\t\"AppName\": \"" +
         app +
         "\",\n"
         "\t\t\t\"AppVersion\": \"" +
         version +
         "\"\n"
         "\t\t},\n";
}

std::string Manifest(const std::string& entries) {
  return "{\n\t\"InstallationList\": [\n" + entries + "\t]\n}\n";
}

// The pids of the running (not ended) processes whose executable is the file `path`.
std::vector<pid_t> ProcessesRunning(const std::string& path) {
  // Works from the /proc listing, so it also finds processes that are not children of this one.
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self" whose names are not pure digits, which also keeps std::stoi
    // below from throwing on text.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The link cannot be read for a process that has just ended or belongs to somebody else. The
    // result is then empty, differs from `path`, and the entry is passed over.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec).string() != path) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
    // parentheses. Searching from the end finds the real closing one: in "41 (a) b) S 1" the state
    // 'S' is two characters after the last ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z')
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

bool StopAndWait(pid_t pid) {
  // Fails at once if the signal cannot be delivered, for example because the process is already
  // gone.
  if (kill(pid, SIGTERM) != 0) return false;
  // Up to 500 looks 10 ms apart, so about five seconds. A zombie counts as ended, since its
  // removal depends on its parent and not on the signal.
  for (int i = 0; i < 500; ++i) {
    const char state = winstub_test::StateOf(pid).first;
    if (state == '-' || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool WaitForFile(const std::string& path) {
  // Gives up after 1000 looks 10 ms apart, about ten seconds. Existence is enough for success; the
  // content may still be in the course of being written.
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A loopback port nobody listens on at the moment of the call.
std::uint16_t UnusedPort() {
  // The address is bound with port 0, which makes the kernel pick a free port, and getsockname
  // then reads the choice back. The socket never listens, so a connection attempt to the port is
  // refused once it is closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Makes a real copy and not a link, because the kernel reports the resolved path of a running
// program and two links to one file could not be told apart. The parent folders are created first,
// as copy_file does not do that.
void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

std::size_t StatusChecks(const ScriptedReceiver& peer) {
  // Adds each comparison as 0 or 1 over a snapshot of the codes recorded so far.
  std::size_t count = 0;
  for (std::uint32_t code : peer.Codes()) count += code == protocol::kCheckExchange;
  return count;
}

// Answers every status check with `status` for the first `count` checks, ready afterwards.
ScriptedReceiver::Responder StatusAnswers(ScriptedReceiver& peer, CLinkTag::ExchangeStatus status,
                                          int count) {
  // The count lives behind a shared pointer because std::function may copy the lambda, and all
  // copies must go on counting together. A plain int is enough, since the peer calls its responder
  // while holding its lock.
  auto seen = std::make_shared<int>(0);
  return [&peer, status, count, seen](std::uint32_t code, const CLinkTag& request) {
    // The code is compared first, so other messages do not use up the count. With `count` 2, the
    // first two checks see 0 and 1 and get `status`; the third sees 2 and gets the default ready
    // answer.
    if (code != protocol::kCheckExchange || (*seen)++ >= count)
      return peer.DefaultReplies(code, request);
    Reply reply{protocol::kCheckExchangeAnswer, CLinkTag()};
    reply.record.SetExchangeStatus(status);
    return std::vector<Reply>{reply};
  };
}

class ReceiverLaunchTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the next test does not inherit an open message socket.
  void TearDown() override { sender_.CloseSender(); }

  void WriteUserHive(const std::string& text) {
    WriteFile(folder_.native(L"current_user.hive"), text);
  }
  void WriteMachineHive(const std::string& text) {
    WriteFile(folder_.native(L"local_machine.hive"), text);
  }
  void WriteManifest(const std::string& text) { WriteFile(folder_.native(kManifest), text); }
  // Points the sender at `peer` and makes `executable` the registered receiver.
  void UsePeer(ScriptedReceiver& peer, const std::string& executable) {
    // An ASSERT in a helper leaves the helper and not the test that called it: after a failed
    // start the sender stays unconfigured and the test goes on to its own expectations.
    ASSERT_TRUE(peer.Start());
    sender_.SetServerConfig(peer.Port(), L"127.0.0.1");
    sender_.InitSender();
    WriteUserHive(Registration("sz:" + executable));
  }

  // Declared before the sender, so the folder is destroyed after it.
  StandInFolder folder_;
  LaunchSender sender_;
};

// The manifest is read line by line; each case is one manifest and the executable it yields.
TEST_F(ReceiverLaunchTest, LauncherManifestCases) {
  // No hive is written in this test, so the executable can come from the manifest alone.
  const std::string a = folder_.native(L"apps/A"), b = folder_.native(L"apps/B");
  const std::string empty = folder_.native(L"apps/Empty");
  WriteFile(a + "/Lumora.exe", "a");
  WriteFile(b + "/Lumora.exe", "b");
  std::filesystem::create_directories(empty);
  // A's folder as JSON writes it: every separator as an escaped backslash.
  std::string doubled;
  // The literal is two backslash characters, so "/x/A" becomes "\\x\\A" with both characters of
  // each pair present. The matching case expects the pairs back unchanged, followed by a single
  // backslash before the file name.
  for (char c : a) doubled += c == '/' ? std::string("\\\\") : std::string(1, c);

  struct Case {
    const char* name;
    std::string manifest;
    // One field states both results: an empty string expects a false return as well as an empty
    // output.
    std::wstring expected;  // empty: not found
  } const cases[] = {
      {"one entry", Manifest(ManifestEntry(a, "Wombex", "++Lumora+Release-2020.1-CL-7_2020.1")),
       Wide(a + "/Lumora.exe")},
      {"2019, then a later 2020 line ends the search with the earlier executable",
       Manifest(ManifestEntry(a, "Wombex", "x_2019.3") + ManifestEntry(b, "Other", "x_2020.1")),
       Wide(a + "/Lumora.exe")},
      {"2019 only", Manifest(ManifestEntry(a, "Wombex", "x_2019.3")), L""},
      {"no '_', or no '.' after it, leaves the version",
       "{\n\"InstallLocation\": \"" + a +
           "\",\n\"AppVersion\": \"x_2020.1\",\n"
           "\"AppVersion\": \"2019.1\",\n\"AppVersion\": \"x_2019\",\n\"AppName\": \"Wombex\"\n}\n",
       Wide(a + "/Lumora.exe")},
      {"no '_' at all", Manifest(ManifestEntry(a, "Wombex", "2020.1")), L""},
      {"no number between '_' and '.'", Manifest(ManifestEntry(a, "Wombex", "x_beta.1")), L""},
      {"doubled backslashes kept", Manifest(ManifestEntry(doubled, "Wombex", "x_2020.1")),
       Wide(doubled + "\\Lumora.exe")},
      {"location ending with a separator, spaces around",
       "{\n\t\"installLocation\":   \"" + a +
           "/\"  ,\n\t\"appName\": \"WOMBEX\",\n"
           "\t\"appVersion\": \"x_2020.0\"\n}\n",
       Wide(a + "/Lumora.exe")},
      {"missing executable, then a later entry",
       Manifest(ManifestEntry(empty, "Wombex", "x_2020.1") +
                ManifestEntry(b, "Wombex", "x_2020.1")),
       Wide(b + "/Lumora.exe")},
      {"missing executable only", Manifest(ManifestEntry(empty, "Wombex", "x_2020.1")), L""},
      {"'}' resets the location",
       "{\n\"InstallLocation\": \"" + a +
           "\"\n}\n\"AppName\": \"Wombex\",\n"
           "\"AppVersion\": \"x_2020.1\"\n",
       L""},
      {"'}' on the location's own line",
       "{\n\"InstallLocation\": \"" + a +
           "\" },\n\"AppName\": \"Wombex\",\n"
           "\"AppVersion\": \"x_2020.1\"\n",
       L""},
  };
  // The cases pin down what is carried from line to line. In the second one, A has the matching
  // name but version 2019, and the 2020 version stands in the entry of another application; A's
  // executable is still expected. In the fourth, "2019.1" and "x_2019" come after "x_2020.1" and
  // must not replace it, so the name line that follows still succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteManifest(c.manifest);
    // A non-empty start value shows that a failed search clears the output and does not merely
    // leave it alone.
    CXString executable = L"stale";
    EXPECT_EQ(LaunchSender::IsReceiverSetup(executable), !c.expected.empty());
    EXPECT_EQ(executable.str(), c.expected);
  }

  // No manifest, and no application-data folder to look in.
  std::filesystem::remove(folder_.native(kManifest));
  CXString executable = L"stale";
  EXPECT_FALSE(LaunchSender::IsReceiverSetup(executable));
  EXPECT_TRUE(executable.IsEmpty());
  // Comes last, because with this location cleared a manifest written into the folder would no
  // longer be looked up.
  winstub::Locations locations = winstub::GetLocations();
  locations.commonAppData.clear();
  winstub::SetLocations(locations);
  EXPECT_FALSE(LaunchSender::IsReceiverSetup(executable));
}

TEST_F(ReceiverLaunchTest, RegistrationCases) {
  const std::string a = folder_.native(L"apps/A/Lumora.exe");
  const std::string b = folder_.native(L"apps/B/Lumora.exe");
  WriteFile(a, "a");
  WriteFile(b, "b");
  const std::string missing = folder_.native(L"apps/Missing/Lumora.exe");
  // The manifest names B while the usable registrations name A, so the result shows which source
  // was used: A means the registry, B the fallback to the manifest, and empty neither.
  const std::string manifest =
      Manifest(ManifestEntry(folder_.native(L"apps/B"), "Wombex", "x_2020.1"));
  struct Case {
    const char* name;
    std::string user, machine;
    // False writes an empty manifest over that of the previous case, so nothing is left to fall
    // back on.
    bool withManifest;
    std::string expected;
  } const cases[] = {
      {"per-user registration", Registration("sz:" + a), "", true, a},
      {"machine registration without a per-user key", "", Registration("sz:" + a), true, a},
      {"per-user key naming a missing file: the machine key is not consulted",
       Registration("sz:" + missing), Registration("sz:" + a), true, b},
      {"per-user key without a default value", std::string(kAppPathsSection) + "\"x\"=sz:y\n",
       Registration("sz:" + a), true, b},
      {"per-user default value not a string", Registration("dword:00000001"),
       Registration("sz:" + a), true, b},
      {"machine default value not a string", "", Registration("binary:41,00"), true, b},
      {"expandable string is no plain string", Registration("expand_sz:" + a), "", true, b},
      {"a folder is no executable", Registration("sz:" + folder_.native(L"apps/A")), "", true, b},
      {"missing file and no manifest", Registration("sz:" + missing), "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hives are rewritten for each case, with empty text where a case has none, so that no
    // registration survives from the case before.
    WriteUserHive(c.user);
    WriteMachineHive(c.machine);
    WriteManifest(c.withManifest ? manifest : "");
    CXString executable = L"stale";
    EXPECT_EQ(LaunchSender::IsReceiverSetup(executable), !c.expected.empty());
    EXPECT_EQ(executable.str(), Wide(c.expected));
  }
}

// A copy of the receiver's executable elsewhere does not count; the registered copy is started.
TEST_F(ReceiverLaunchTest, SameNameFromAnotherFolderIsNotRunning) {
  // The same file name in two folders: telling the programs apart requires comparing full paths.
  const std::string a = folder_.native(L"apps/A/Lumora.exe");
  const std::string b = folder_.native(L"apps/B/Lumora.exe");
  CopyExecutable(WINSTUB_PROBE_PATH, a);
  CopyExecutable(WINSTUB_PROBE_PATH, b);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // Starts A directly, without the sender, so that a receiver of the right name but the wrong
  // folder is running before the launch.
  ASSERT_TRUE(CreateProcessW(Wide(a).c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &started));
  // Closing the handles gives up access to the process but does not end it.
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  EXPECT_TRUE(LaunchSender::IsReceiverRunning(Wide(a)));
  EXPECT_FALSE(LaunchSender::IsReceiverRunning(Wide(b)));

  ScriptedReceiver peer;
  UsePeer(peer, b);
  // B is started for its process alone; the scripted peer, already listening on the configured
  // port, gives the ready answer that ends the wait.
  EXPECT_EQ(sender_.LaunchReceiver(), SE::NoError);
  EXPECT_EQ(ProcessesRunning(b).size(), 1u);
  EXPECT_TRUE(LaunchSender::IsReceiverRunning(Wide(b)));
  EXPECT_NE(TestSender::GetMessageSocket()->GetHandle(), -1);
  // Running now: waited for, not started again.
  EXPECT_EQ(sender_.LaunchReceiver(), SE::NoError);
  EXPECT_EQ(ProcessesRunning(b).size(), 1u);
  EXPECT_EQ(ProcessesRunning(a).size(), 1u);

  // The started programs are real processes that would otherwise outlive the test.
  for (const std::string& path : {a, b})
    for (pid_t pid : ProcessesRunning(path)) EXPECT_TRUE(StopAndWait(pid));
}

TEST_F(ReceiverLaunchTest, NotInstalledAndLaunchFailures) {
  // Nothing listens and nothing is registered.
  sender_.SetServerConfig(UnusedPort(), L"127.0.0.1");
  sender_.InitSender();
  EXPECT_EQ(sender_.LaunchReceiver(), SE::ReceiverNotInstalled);
  // The failed connection leaves its reason behind for GetError; the socket error is an extra
  // output that is not checked here.
  EXPECT_FALSE(sender_.InitConnection(true));
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::ReceiverNotInstalled);

  // Registered, but not a program.
  const std::string text = folder_.native(L"apps/A/Lumora.exe");
  // The lookup asks for an existing file and not for a runnable one, so this passes as installed
  // and the failure moves on to the start itself.
  WriteFile(text, "not a program");
  WriteUserHive(Registration("sz:" + text));
  EXPECT_EQ(sender_.LaunchReceiver(), SE::ReceiverLaunchFailed);
  // The status check with a true first argument takes the launch path too and hands back the same
  // error.
  EXPECT_EQ(sender_.CheckExchangeStatus(true, false, nullptr), SE::ReceiverLaunchFailed);
}

TEST_F(ReceiverLaunchTest, WaitEndsWhenTheReceiverAnswersReady) {
  ScriptedReceiver peer;
  // Installed before the peer starts listening, so that the first check already gets a busy
  // answer.
  peer.SetResponder(StatusAnswers(peer, CLinkTag::EXCHANGE_BUSY, 2));
  // This test program is the registered receiver, and it runs: nothing is started.
  UsePeer(peer, SelfExecutable());
  EXPECT_EQ(sender_.LaunchReceiver(), SE::NoError);
  // Two busy answers and the ready one that ends the wait.
  EXPECT_EQ(StatusChecks(peer), 3u);
  EXPECT_NE(TestSender::GetMessageSocket()->GetHandle(), -1);
}

TEST_F(ReceiverLaunchTest, ProgressCallbackEndsTheWaitAndCancels) {
  ScriptedReceiver peer;
  // Far more busy answers than the wait ever asks for, so the peer does not become ready and the
  // callback has to end it.
  peer.SetResponder(StatusAnswers(peer, CLinkTag::EXCHANGE_BUSY, 1000));
  UsePeer(peer, SelfExecutable());
  ProgressLog progress;
  int launchCalls = 0;
  // Other events fail the first comparison and are not counted. The first two launch events return
  // false and the third returns true, which fits the three status checks expected below.
  progress.cancel_when = [&](SenderCallbacks::ProgressEvent event, std::uint32_t) {
    return event == SenderCallbacks::ProgressLaunch && ++launchCalls == 3;
  };
  sender_.SetProgressCallback(&ProgressLog::Callback, &progress);
  sender_.UpdateProgress(SenderCallbacks::ProgressNodes, 50);  // last percent 90

  EXPECT_EQ(sender_.LaunchReceiver(), SE::ReceiverStarting);
  EXPECT_EQ(StatusChecks(peer), 3u);
  // Waiting makes no progress of its own, so each launch event repeats the last percent reported
  // before it.
  EXPECT_EQ(progress.Percents(SenderCallbacks::ProgressLaunch),
            (std::vector<std::uint32_t>{90, 90, 90}));
  EXPECT_NE(sender_.GetStateFlags() & SenderCallbacks::Cancelled, 0u);
}

// The one long test: about 30 seconds of waiting for a receiver that never becomes ready.
TEST_F(ReceiverLaunchTest, WaitWithoutCallbackGivesUpAfter302StatusChecks) {
  ScriptedReceiver peer;
  peer.SetResponder(StatusAnswers(peer, CLinkTag::EXCHANGE_BUSY, 1000));
  UsePeer(peer, SelfExecutable());
  // A steady clock, because a change of the system time during the long wait must not affect the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sender_.LaunchReceiver(), SE::ReceiverStarting);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StatusChecks(peer), 302u);
  // 301 pauses of 100 ms make 30.1 seconds. There is no upper bound, since a busy machine may take
  // longer.
  EXPECT_GE(waited, std::chrono::milliseconds(301 * 100));  // 301 pauses between the checks
}

// The whole road: a sender process whose first send finds the registered receiving application
// not running, starts it, waits until it answers, connects and completes an exchange. The
// receiver keeps running after that sender has exited, and is no zombie of anyone here.
TEST_F(ReceiverLaunchTest, FirstSendStartsTheRegisteredReceiver) {
  // A started receiver gets no arguments, so it would listen on the fixed default port. The
  // registered program is a launcher script that hands a free port to lumora-receiver, records
  // the receiver's pid (exec keeps it) and its output.
  const std::uint16_t port = UnusedPort();
  const std::string pidFile = folder_.native(L"receiver.pid");
  const std::string log = folder_.native(L"receiver.log");
  const std::string snapshot = folder_.native(L"snapshot.json");
  const std::string script = folder_.native(L"Lumora/start-receiver");
  // "$$" is the pid of the shell, written before exec turns that shell into the receiver. The
  // single quotes keep paths with spaces in one piece.
  WriteFile(script,
            "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec '" LUMORA_RECEIVER_PATH "' --port " +
                std::to_string(port) + " --snapshot '" + snapshot + "' > '" + log + "' 2>&1\n",
            true);
  WriteUserHive(Registration("sz:" + script));

  // The sender is a program of its own, which exits after its send.
  const std::string folder = folder_.native();
  // Kept in a named string, like the folder, because the argument array holds bare pointers that
  // must stay valid until the spawn call returns.
  const std::string portText = std::to_string(port);
  const char* args[] = {LAUNCH_SENDER_PATH, folder.c_str(), portText.c_str(), nullptr};
  pid_t senderProcess = 0;
  // posix_spawn returns the error number itself, with 0 for success. The cast is needed because
  // its parameter type lacks the inner const.
  ASSERT_EQ(posix_spawn(&senderProcess, LAUNCH_SENDER_PATH, nullptr, nullptr,
                        const_cast<char* const*>(args), environ),
            0);
  int status = 0;
  // Waiting also reaps the sender, which the check for remaining children further down depends on.
  ASSERT_EQ(waitpid(senderProcess, &status, 0), senderProcess);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code packs two numbers: 35 would mean step 35 / 16 = 2 and error 35 % 16 = 3.
  ASSERT_EQ(WEXITSTATUS(status), 0)
      << "step " << WEXITSTATUS(status) / 16 << ", error " << WEXITSTATUS(status) % 16;

  ASSERT_TRUE(WaitForFile(pidFile));
  pid_t receiver = 0;
  std::ifstream(pidFile) >> receiver;
  // Must stop the test here, because kill treats 0 and negative values as process groups, and a
  // signal to group 0 would hit this test program too. The checks from here on use EXPECT, so a
  // failure among them still reaches the stop at the end.
  ASSERT_GT(receiver, 0);
  EXPECT_TRUE(WaitForFile(snapshot)) << "the exchange did not reach the receiver";
  const auto [state, parent] = winstub_test::StateOf(receiver);
  EXPECT_NE(state, '-');
  EXPECT_NE(state, 'Z');
  EXPECT_NE(parent, senderProcess);
  EXPECT_NE(parent, getpid());
  // ECHILD means that this process has no children left, running or ended.
  EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
  std::error_code ec;
  // Shows that exec has replaced the shell: the link names the receiver and not the script's
  // interpreter.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(receiver) + "/exe", ec),
            std::filesystem::path(LUMORA_RECEIVER_PATH));

  // Still answering, without being started again.
  sender_.SetServerConfig(port, nullptr);
  sender_.InitSender();
  EXPECT_TRUE(sender_.InitConnection(false));
  EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), SE::NoError);
  // Closes the connection before the receiver is stopped; TearDown calls it once more.
  sender_.CloseSender();

  EXPECT_TRUE(StopAndWait(receiver));
  // The line in the log shows that the receiver handled the signal itself and got as far as
  // reporting its end.
  EXPECT_NE(winstub_test::ReadFile(log).find("stopped (SIGTERM)"), std::string::npos)
      << winstub_test::ReadFile(log);
}

}  // namespace
}  // namespace mesharo::testing
