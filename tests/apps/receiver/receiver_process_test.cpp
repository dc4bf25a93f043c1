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
#include "tests/apps/receiver_process.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test_support::PortOf;
using test_support::ReceiverProcess;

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
