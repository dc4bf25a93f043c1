// The lumora-receiver program itself, run as a child process: it announces the port it chose,
// reports an exchange the real sender makes, writes its snapshot and exits with status 0 on
// SIGTERM and SIGINT; a bad command line exits with status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/demo_sender/demo_scene.h"
#include "linktag/sender/sender_callbacks.h"

extern char** environ;

namespace lumora {
namespace {

using namespace std::chrono_literals;

// A child lumora-receiver with its standard output on a pipe.
class ReceiverProcess {
 public:
  explicit ReceiverProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), LUMORA_RECEIVER_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LUMORA_RECEIVER_PATH, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ReceiverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Started() const { return pid_ > 0; }

  // The next line of output, or empty when none came within `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `signal` and waits for the exit; the exit status, or -1 when it did not exit normally
  // within `timeout`.
  int Stop(int signal, std::chrono::milliseconds timeout) {
    ::kill(pid_, signal);
    return Wait(timeout);
  }
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

int PortOf(const std::string& line) {
  const std::string prefix = "listening on port ";
  if (line.rfind(prefix, 0) != 0) return -1;
  return std::stoi(line.substr(prefix.size()));
}

TEST(ReceiverProcessTest, ReportsAnExchangeWritesItsSnapshotAndStopsOnSigterm) {
  const std::filesystem::path snapshot = std::filesystem::temp_directory_path() /
                                         ("lumora_process_" + std::to_string(::getpid()) + ".json");
  ReceiverProcess receiver({"--port", "0", "--snapshot", snapshot.string()});
  ASSERT_TRUE(receiver.Started());
  const int port = PortOf(receiver.ReadLine(10s));
  ASSERT_GT(port, 0);

  mesharo::SenderCallbacks sender;
  sender.InitSender();
  sender.SetServerConfig(static_cast<std::uint16_t>(port), nullptr);
  const demo::DemoScene scene = demo::BuildDemoScene(demo::DemoPlan());
  const demo::ExchangeReport report = demo::SendFullExchange(sender, scene);
  sender.CloseSender();
  ASSERT_TRUE(report.ok) << report.text;

  const std::string line = receiver.ReadLine(10s);
  EXPECT_EQ(line.rfind("exchange=1 mode=1 ", 0), 0u) << line;
  EXPECT_NE(line.find(" nodes_created=10 "), std::string::npos) << line;
  EXPECT_NE(line.find(" materials_created=3 "), std::string::npos) << line;

  // The snapshot is complete by the time the line is out.
  std::ifstream in(snapshot);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["nodes"].size(), 10u);
  EXPECT_EQ(doc["materials"].size(), 3u);

  EXPECT_EQ(receiver.Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(receiver.ReadLine(1s), "stopped (SIGTERM)");
  std::filesystem::remove(snapshot);
}

TEST(ReceiverProcessTest, StopsOnSigintAndRejectsABadCommandLine) {
  ReceiverProcess idle({"--port", "0"});
  ASSERT_TRUE(idle.Started());
  ASSERT_GT(PortOf(idle.ReadLine(10s)), 0);
  EXPECT_EQ(idle.Stop(SIGINT, 10s), 0);

  ReceiverProcess bad({"--port", "70000"});
  ASSERT_TRUE(bad.Started());
  EXPECT_EQ(bad.Wait(10s), 2);
}

}  // namespace
}  // namespace lumora
