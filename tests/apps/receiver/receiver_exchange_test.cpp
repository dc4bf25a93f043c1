// lumora-receiver's live scene fed by the real sender over loopback, in one process: the demo's
// full send, its incremental update and a second full send, checked in the scene, the counts of
// each exchange and the snapshot file; and an exchange cut short by a second connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apps/demo_sender/demo_scene.h"
#include "apps/receiver/live_receiver.h"
#include "apps/receiver/snapshot.h"
#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/record/link_tag_keys.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/net/dyn_client_socket.h"

namespace lumora {
namespace {

using mesharo::CLinkTag;
using namespace std::chrono_literals;

class ReceiverExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lumora_exchange_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    LiveReceiver::Settings settings;
    settings.snapshot = (dir_ / "scene.json").string();
    settings.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back(line);
    };
    receiver_ = std::make_unique<LiveReceiver>(std::move(settings));
    ASSERT_TRUE(receiver_->InitReceiver(0));
    port_ = receiver_->GetSocketPort();
    ASSERT_NE(port_, 0);
    sender_.InitSender();
    sender_.SetServerConfig(port_, nullptr);
  }
  void TearDown() override {
    sender_.CloseSender();
    receiver_.reset();
    std::filesystem::remove_all(dir_);
  }

  nlohmann::json Snapshot() const {
    std::ifstream in(dir_ / "scene.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<LiveReceiver> receiver_;
  std::uint16_t port_ = 0;
  mesharo::SenderCallbacks sender_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ReceiverExchangeTest, DemoExchangesBuildTheLiveSceneAndItsSnapshot) {
  demo::DemoPlan plan;  // six boxes of one instance, a floor, a camera, two groups
  const demo::DemoScene first = demo::BuildDemoScene(plan);
  const demo::ExchangeReport sent = demo::SendFullExchange(sender_, first);
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(sent.mode, CLinkTag::SYNC_NEW);  // a document the receiver has never seen
  ASSERT_TRUE(receiver_->WaitForExchanges(1, 10s));

  ExchangeStats s = receiver_->Exchanges()[0];
  EXPECT_EQ(s.end, ExchangeStats::End::kEnded);
  EXPECT_EQ(s.mode, 1u);
  EXPECT_EQ(s.nodes_created, 10u);
  EXPECT_EQ(s.materials_created, 3u);
  EXPECT_EQ(s.layers, 2u);
  EXPECT_EQ(s.received, 13u);
  EXPECT_EQ(Lines().at(0), FormatExchangeLine(s));

  const std::uint64_t brick = demo::MaterialGuid(L"Brick"), glass = demo::MaterialGuid(L"Glass"),
                      wood = demo::MaterialGuid(L"Wood");
  receiver_->WithScene([&](const LiveScene& scene) {
    EXPECT_EQ(scene.NodeCount(), 10u);
    // Every box shows the one box geometry, whichever node of the instance carried it.
    const std::vector<std::uint64_t> boxes = scene.InstanceNodes(demo::BoxInstanceGuid());
    EXPECT_EQ(boxes.size(), 6u);
    for (int i = 0; i < plan.boxes; ++i) {
      const LiveNode* box = scene.FindNode(demo::BoxGuid(i));
      ASSERT_TRUE(box && box->geometry) << "box " << i;
      EXPECT_EQ(box->geometry->face_count, 12u) << "box " << i;
      EXPECT_EQ(box->geometry->material_guids, (std::vector<std::uint64_t>{brick, glass}))
          << "box " << i;
      EXPECT_EQ(box->matrix[3], 2.0f * static_cast<float>(i)) << "box " << i;
      EXPECT_NE(scene.FindRecord(CLinkTag::DATA_NODE, demo::BoxGuid(i)), nullptr) << "box " << i;
    }
    const LiveNode* camera = scene.FindNode(demo::CameraGuid());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->node_type, CLinkTag::NODE_USER_VIEW);
    EXPECT_EQ(camera->kind, mesharo::kKindCamera);
    ASSERT_NE(scene.FindMaterial(wood), nullptr);
    EXPECT_EQ(mesharo::ToUtf8(scene.FindMaterial(wood)->texture_path.c_str()), "textures/wood.png");
    EXPECT_NE(scene.FindRecord(CLinkTag::DATA_EXCHANGE, demo::kDocumentGuid), nullptr);
    ASSERT_EQ(scene.Layers().size(), 2u);
    EXPECT_EQ(scene.Layers()[1].guids.size(), 6u);
  });
  nlohmann::json snap = Snapshot();
  ASSERT_FALSE(snap.is_discarded());
  EXPECT_EQ(snap["exchanges"], 1);
  EXPECT_EQ(snap["nodes"].size(), 10u);
  EXPECT_EQ(snap["materials"].size(), 3u);
  EXPECT_EQ(snap["records"]["nodes"], 10);

  // Exchange 2: one box deleted, the glass material changed; nothing else is sent again.
  const demo::ExchangeReport update = demo::SendUpdateExchange(sender_, plan);
  ASSERT_TRUE(update.ok) << update.text;
  EXPECT_EQ(update.mode, CLinkTag::SYNC_UPDATE);
  ASSERT_TRUE(receiver_->WaitForExchanges(2, 10s));
  s = receiver_->Exchanges()[1];
  EXPECT_EQ(s.nodes_deleted, 1u);
  EXPECT_EQ(s.materials_updated, 1u);
  EXPECT_EQ(s.materials_skipped, 2u);
  EXPECT_EQ(s.nodes_created + s.nodes_updated, 0u);
  EXPECT_EQ(s.changed, 1u);
  const std::uint64_t deleted = demo::BoxGuid(demo::DeletedBox(plan));
  receiver_->WithScene([&](const LiveScene& scene) {
    EXPECT_FALSE(scene.HasNode(deleted));
    EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, deleted), nullptr);
    EXPECT_EQ(scene.InstanceNodes(demo::BoxInstanceGuid()).size(), 5u);
    const LiveMaterial* changed = scene.FindMaterial(glass);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->color, mesharo::CRGBColor(64, 224, 208));
    EXPECT_FLOAT_EQ(changed->transparency, 0.3f);
  });
  snap = Snapshot();
  EXPECT_EQ(snap["exchanges"], 2);
  EXPECT_EQ(snap["nodes"].size(), 9u);
  for (const auto& m : snap["materials"])
    if (m["guid"] == GuidText(glass)) {
      EXPECT_EQ(m["color"], nlohmann::json({64, 224, 208}));
    }

  // Exchange 3: the first state sent in full again. The receiver holds the document, so the
  // identity query runs: the deleted box comes back as new (joining the held instance), every
  // other node and the older glass material are skipped.
  const demo::ExchangeReport again = demo::SendFullExchange(sender_, first);
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.mode, CLinkTag::SYNC_FULL);
  ASSERT_TRUE(receiver_->WaitForExchanges(3, 10s));
  s = receiver_->Exchanges()[2];
  EXPECT_EQ(s.nodes_created, 1u);
  EXPECT_EQ(s.nodes_updated, 0u);
  EXPECT_EQ(s.nodes_deleted, 0u);
  EXPECT_EQ(s.materials_created + s.materials_updated, 0u);
  receiver_->WithScene([&](const LiveScene& scene) {
    EXPECT_EQ(scene.NodeCount(), 10u);
    const LiveNode* back = scene.FindNode(deleted);
    ASSERT_TRUE(back && back->geometry);
    EXPECT_EQ(back->geometry->face_count, 12u);
    EXPECT_EQ(scene.FindMaterial(glass)->color, mesharo::CRGBColor(64, 224, 208));
  });
}

// A connection that begins while another one holds the exchange takes the receiver over; the
// first exchange is reported as interrupted, and a refused begin is reported too.
TEST_F(ReceiverExchangeTest, RefusedAndInterruptedExchangesAreReported) {
  auto begin = [&](mesharo::CDynClientSocket& socket, bool compatible) {
    CLinkTag request = demo::DocumentRecord(CLinkTag::SYNC_UPDATE);
    if (compatible) request.SetUInt(mesharo::link_tag_key::kCompatibleVersion, 1);
    mesharo::CCustomData payload;
    mesharo::protocol::WritePayload(request, payload);
    ASSERT_TRUE(socket.SendMessageData(mesharo::protocol::kExchangeBegin, nullptr, 0, &payload));
    std::uint32_t code = 0;
    mesharo::CCustomData answer;
    for (int i = 0; i < 100 && code != mesharo::protocol::kExchangeBeginAnswer; ++i)
      socket.ReadCustomData(code, answer, mesharo::kReadModePolling);
    ASSERT_EQ(code, mesharo::protocol::kExchangeBeginAnswer);
  };
  mesharo::CDynClientSocket first, second;
  ASSERT_TRUE(first.CreateClient(port_, false, nullptr));
  ASSERT_TRUE(second.CreateClient(port_, false, nullptr));

  // A request of an unknown protocol version is refused with reason 0x10000.
  begin(first, false);
  ASSERT_TRUE(receiver_->WaitForExchanges(1, 10s));
  EXPECT_EQ(receiver_->Exchanges()[0].end, ExchangeStats::End::kRefused);
  EXPECT_EQ(Lines().at(0), "exchange=1 refused=0x00010000");

  // The second connection begins while the first holds the exchange.
  begin(first, true);
  begin(second, true);
  ASSERT_TRUE(receiver_->WaitForExchanges(2, 10s));
  const ExchangeStats cut = receiver_->Exchanges()[1];
  EXPECT_EQ(cut.end, ExchangeStats::End::kInterrupted);
  EXPECT_EQ(cut.index, 2u);
  EXPECT_NE(Lines().at(1).find("interrupted=1"), std::string::npos);

  mesharo::CCustomData none;
  ASSERT_TRUE(second.SendMessageData(mesharo::protocol::kExchangeEnd, nullptr, 0, &none));
  ASSERT_TRUE(receiver_->WaitForExchanges(3, 10s));
  const ExchangeStats taken = receiver_->Exchanges()[2];
  EXPECT_EQ(taken.end, ExchangeStats::End::kEnded);
  EXPECT_TRUE(taken.forced_full);
  EXPECT_EQ(taken.mode, 2u);  // forced full; the document is known from the interrupted begin
  EXPECT_EQ(Lines().size(), 3u);
  // Interrupted and ended exchanges rewrite the snapshot; the refused one does not count.
  EXPECT_EQ(Snapshot()["exchanges"], 3);
}

// --substitutions DIR: a file per software and type wins over the software's sectioned file;
// nothing is named without a folder or for a software without files.
TEST(LiveReceiverTest, SubstitutionFilesComeFromTheConfiguredFolder) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lumora_subst_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "3-vegetations.txt") << "[VEGETATIONS]\n";
  std::ofstream(dir / "3.txt") << "[MATERIALS]\n";
  LiveReceiver::Settings settings;
  settings.substitutions = dir.string();
  LiveReceiver receiver(settings);
  auto file = [&](std::uint32_t software, CLinkTag::SubstitutionType type) {
    return mesharo::ToUtf8(
        receiver.GetSubstitutionFile(static_cast<CLinkTag::SoftwareID>(software), type).c_str());
  };
  EXPECT_EQ(file(3, CLinkTag::SUBSTITUTE_VEGETATION), (dir / "3-vegetations.txt").string());
  EXPECT_EQ(file(3, CLinkTag::SUBSTITUTE_MATERIAL), (dir / "3.txt").string());
  EXPECT_EQ(file(3, CLinkTag::SUBSTITUTE_VEHICLE), (dir / "3.txt").string());
  EXPECT_EQ(file(4, CLinkTag::SUBSTITUTE_MATERIAL), "");
  EXPECT_EQ(file(3, CLinkTag::SUBSTITUTE_NONE), "");
  LiveReceiver none{LiveReceiver::Settings()};
  EXPECT_TRUE(none.GetSubstitutionFile(CLinkTag::SOFTWARE_SKETCHUP, CLinkTag::SUBSTITUTE_MATERIAL)
                  .IsEmpty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora
