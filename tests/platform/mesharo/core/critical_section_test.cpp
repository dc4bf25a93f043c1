// The library's re-entrant lock: re-entry by the holder, exclusion of other threads (TryLock and
// a contended counter), and re-entry across the library boundary, where the lock is taken in this
// executable and taken again inside the shared library.
#include "platform/mesharo/core/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mesharo/core/custom_data.h"

namespace mesharo {
namespace {

TEST(CriticalSectionTest, HolderReentersAndOthersWaitUntilTheLastUnlock) {
  CXCriticalSection section;
  section.Lock();
  EXPECT_TRUE(section.TryLock());  // re-entry
  section.Lock();

  auto tryFromAnotherThread = [&] {
    bool taken = false;
    std::thread other([&] {
      taken = section.TryLock();
      if (taken) section.Unlock();
    });
    other.join();
    return taken;
  };
  EXPECT_FALSE(tryFromAnotherThread());
  section.Unlock();
  section.Unlock();
  EXPECT_FALSE(tryFromAnotherThread());  // still held once
  section.Unlock();
  EXPECT_TRUE(tryFromAnotherThread());
}

TEST(CriticalSectionTest, ContendingThreadsNeverOverlap) {
  CXCriticalSection section;
  long counter = 0;  // plain: only the lock keeps the increments apart
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CXSingleLock outer(&section);
        CXSingleLock inner(&section);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(CriticalSectionTest, ReentryWorksAcrossTheLibraryBoundary) {
  // The hold is taken here; the getter takes the same section again inside the library. A
  // thread identity that differed between the two would make the getter wait for ever.
  CCustomData data;
  data.SetUInt(7, 42);
  std::atomic<bool> done{false};
  std::uint32_t value = 0;
  std::thread reader([&] {
    CXSingleLock hold(&data.GetCriticalSection());
    data.GetUInt(7, value);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    reader.detach();  // stuck for good: leave it to the process exit
    FAIL() << "re-entering the section inside the library never returned";
  }
  reader.join();
  EXPECT_EQ(value, 42u);
}

}  // namespace
}  // namespace mesharo
