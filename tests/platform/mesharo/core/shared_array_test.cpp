/*
 * Checks a copy-on-write array by counting what happens to its elements. Counted tallies live
 * objects and copies, ABC builds a three-element array and Texts reads one back for comparison.
 * The first test changes a copy and looks at both holders, the second follows growth and moving,
 * and the last repeats sharing and detaching on eight threads. The counters are shared statics, so
 * a test sets them to zero before the steps it measures.
 */
#include "platform/mesharo/core/shared_array.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mesharo {
namespace {

// Counts the live objects and the copies made of them.
struct Counted {
  // Plain ints without a lock, so Counted must stay on one thread; the threaded test stores
  // std::string instead.
  static inline int alive = 0;
  static inline int copies = 0;
  std::string text;
  explicit Counted(std::string t = {}) : text(std::move(t)) { ++alive; }
  Counted(const Counted& o) : text(o.text) {
    ++alive;
    ++copies;
  }
  // A move adds a live object but no copy. The moved-from object still counts as alive until its
  // own destructor runs.
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++alive; }
  // Assignment creates no object, so alive stays as it is and only copies goes up.
  Counted& operator=(const Counted& o) {
    text = o.text;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept {
    text = std::move(o.text);
    return *this;
  }
  ~Counted() { --alive; }
};

std::vector<std::string> Texts(const CSharedArray<Counted>& a) {
  std::vector<std::string> out;
  for (const Counted& c : a) out.push_back(c.text);
  return out;
}

CSharedArray<Counted> ABC() {
  CSharedArray<Counted> a;
  for (const char* t : {"a", "b", "c"}) a.emplace_back(t);
  return a;
}

TEST(CSharedArrayTest, CopiesShareUntilOneChangesAndTheOtherKeepsItsElements) {
  struct Change {
    const char* name;
    std::function<void(CSharedArray<Counted>&)> apply;
    std::vector<std::string> after;
  };
  const Change changes[] = {
      {"append", [](auto& a) { a.emplace_back("d"); }, {"a", "b", "c", "d"}},
      {"insert in front", [](auto& a) { a.insert(0, Counted("z")); }, {"z", "a", "b", "c"}},
      {"insert inside", [](auto& a) { a.insert(2, Counted("z")); }, {"a", "b", "z", "c"}},
      {"erase", [](auto& a) { a.erase(1); }, {"a", "c"}},
      {"write in place", [](auto& a) { a.MutableData()[2].text = "x"; }, {"a", "b", "x"}},
      {"grow", [](auto& a) { a.reserve(100); }, {"a", "b", "c"}},
      {"clear", [](auto& a) { a.clear(); }, {}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Counted::alive = 0;
    {
      CSharedArray<Counted> original = ABC();
      // Reset after building, so that only copies caused by sharing and by the change are counted.
      Counted::copies = 0;
      CSharedArray<Counted> copy = original;
      EXPECT_TRUE(copy.SharesWith(original));
      EXPECT_TRUE(original.IsShared());
      EXPECT_EQ(Counted::copies, 0);  // sharing copies no element

      // Every change must detach copy, even reserve, which alters no element; otherwise original
      // would still report being shared.
      change.apply(copy);
      EXPECT_EQ(Texts(copy), change.after);
      EXPECT_EQ(Texts(original), (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_FALSE(original.IsShared());
      EXPECT_LE(Counted::copies, 3);  // at most one copy of each element, when detaching

      // The sole holder changes in place, copying nothing.
      Counted::copies = 0;
      original.emplace_back("d");
      // Closing the gap has to move b, c and d down, since a copy would show up in the counter.
      original.erase(0);
      EXPECT_EQ(Counted::copies, 0);
      EXPECT_EQ(Texts(original), (std::vector<std::string>{"b", "c", "d"}));
    }
    EXPECT_EQ(Counted::alive, 0);  // every element destroyed exactly once
  }
}

TEST(CSharedArrayTest, GrowthKeepsOrderAndMovesRatherThanCopies) {
  Counted::alive = 0;
  {
    CSharedArray<Counted> a;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    // Asking an empty array for writable data gives null as well.
    EXPECT_EQ(a.MutableData(), nullptr);
    Counted::copies = 0;
    // The middle index is size / 2 before the insert, so the order starts 0, then 1 0, then 1 2 0,
    // then 1 3 2 0.
    for (int i = 0; i < 1000; ++i) a.insert(a.size() / 2, Counted(std::to_string(i)));
    EXPECT_EQ(Counted::copies, 0);
    ASSERT_EQ(a.size(), 1000u);
    EXPECT_EQ(Counted::alive, 1000);
    EXPECT_EQ(a[499].text, "999");  // the last one went into the middle (999 / 2)
    CSharedArray<Counted> moved = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): documented state
    EXPECT_EQ(moved.size(), 1000u);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(CSharedArrayTest, HoldersSharingStorageChangeIndependentlyOnTheirOwnThreads) {
  CSharedArray<std::string> shared;
  for (int i = 0; i < 64; ++i) shared.emplace_back(std::to_string(i));
  std::vector<std::thread> threads;
  // Sized before the threads start and written by each thread at its own index, so no lock is
  // needed.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The capture copies shared on the main thread, which gives each thread its own holder of the
    // same storage.
    threads.emplace_back([&, t, mine = shared]() mutable {
      for (int round = 0; round < 200; ++round) {
        CSharedArray<std::string> copy = mine;  // shared again with the original's storage
        copy.MutableData()[0] = std::to_string(t);
        copy.emplace_back("x");
        if (copy.size() != 65 || mine.size() != 64 || mine[0] != "0" ||
            copy[0] != std::to_string(t))
          ++bad[t];
      }
    });
  }
  // Joining comes first because bad is read next, and IsShared turns false only when the threads'
  // holders are gone.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_FALSE(shared.IsShared());
  EXPECT_EQ(shared[0], "0");
}

}  // namespace
}  // namespace mesharo
