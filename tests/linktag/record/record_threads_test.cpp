// One record shared by a producer thread and an exchange thread: the multi-key operations hold
// the record's lock, so the threads see whole states. Built into its own executable for the
// ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "linktag/linktag.h"

namespace mesharo {
namespace {

constexpr int kRounds = 500;

TEST(LinkTagThreadsTest, TaggingAndReadingOneRecordFromTwoThreads) {
  CLinkTag shared;
  shared.SetObjectGuid(1);
  shared.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  std::atomic<bool> start{false};

  // Producer: merges GUIDs into the record and tags its own container with it.
  std::thread producer([&] {
    while (!start.load()) std::this_thread::yield();
    CCustomData node;
    for (int i = 0; i < kRounds; ++i) {
      shared.AddNodeGuid(static_cast<std::uint64_t>(i) + 2);
      shared.SetModifiedTime(static_cast<std::uint64_t>(i));
      shared.SetLinkTag(node);
    }
  });

  // Exchange thread: reads the set and writes the record out at the same time.
  bool growing = true;
  XIndex lastCount = 0;
  std::thread exchange([&] {
    while (!start.load()) std::this_thread::yield();
    CCustomData message;
    CXArray<std::uint64_t> guids;
    CHashTable<std::uint64_t> table;
    for (int i = 0; i < kRounds; ++i) {
      const XIndex n = shared.GetNodeGuids(guids, true);
      if (n < lastCount) growing = false;
      lastCount = n;
      shared.GetNodeGuids(table, false, true);
      shared.SetLinkTag(message);
      // A record written in one piece carries at least the GUIDs seen before it was written.
      CLinkTag copy;
      copy.GetLinkTag(message);
      if (copy.GetNodeGuids(guids, false) < n - 1) growing = false;
    }
  });

  start.store(true);
  producer.join();
  exchange.join();

  EXPECT_TRUE(growing);
  CXArray<std::uint64_t> guids;
  EXPECT_EQ(shared.GetNodeGuids(guids, true), kRounds + 1);
  CCustomData final;
  shared.SetLinkTag(final);
  CLinkTag read;
  read.GetLinkTag(final);
  EXPECT_EQ(read.GetNodeGuids(guids, false), kRounds);
}

}  // namespace
}  // namespace mesharo
