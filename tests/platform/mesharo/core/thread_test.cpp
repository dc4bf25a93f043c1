#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/mesharo/core/application.h"
#include "platform/mesharo/core/thread.h"
#include "platform/mesharo/core/xtime.h"

namespace mesharo {
namespace {

// What a test thread saw, shared with the test through the thread's parameter or a member.
struct Probe {
  std::mutex mutex;
  std::vector<std::string> steps;  // "start", "run", "finish", "deleted"
  std::string name;                // the system's name of the thread, read inside Run
  std::thread::id id;
  int value_seen = 0;
  std::atomic<bool> release{false};  // lets a waiting Run return
  std::atomic<bool> saw_cancel{false};
  std::promise<void> deleted;

  void Step(const char* s) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.emplace_back(s);
  }
};

enum class Behaviour { kRecord, kWaitForRelease, kWaitForCancel, kThrow };

class ProbeThread : public CCustomThread {
  MESHARO_DECLARE_RUNTIME_CLASS(ProbeThread)

 public:
  ~ProbeThread() override {
    if (Probe* p = probe()) {
      p->Step("deleted");
      p->deleted.set_value();
    }
  }
  Behaviour behaviour = Behaviour::kRecord;
  int value = 0;
  Probe* own_probe = nullptr;  // used when no parameter was given

 protected:
  bool Start() override {
    SetThreadName("PROBETHREAD-LONG-NAME");
    probe()->Step("start");
    return CCustomThread::Start();
  }
  bool Run() override {
    Probe* p = probe();
    p->Step("run");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    p->name = name;
    p->id = std::this_thread::get_id();
    p->value_seen = value;
    switch (behaviour) {
      case Behaviour::kRecord:
        break;
      case Behaviour::kWaitForRelease:
        while (!p->release) SleepCurrentThread(1);
        break;
      case Behaviour::kWaitForCancel:
        while (!ShouldCancelThread()) SleepCurrentThread(1);
        p->saw_cancel = true;
        break;
      case Behaviour::kThrow:
        throw std::runtime_error("failed");
    }
    return true;
  }
  void Finish() override { probe()->Step("finish"); }

 private:
  Probe* probe() const { return own_probe ? own_probe : static_cast<Probe*>(GetThreadParam()); }
};

MESHARO_IMPLEMENT_RUNTIME_CLASS(ProbeThread, CCustomThread);

std::vector<std::string> Steps(Probe& p) {
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.steps;
}

TEST(RuntimeClassTest, DescribesTheClassChainAndCreatesOnlyConcreteClasses) {
  const CXRuntimeClass* probe = MESHARO_RUNTIME_CLASS(ProbeThread);
  EXPECT_STREQ(probe->className, "ProbeThread");
  EXPECT_EQ(probe->baseClass, MESHARO_RUNTIME_CLASS(CCustomThread));
  EXPECT_TRUE(probe->IsDerivedFrom(&CXThread::kRuntimeClass));
  EXPECT_FALSE(MESHARO_RUNTIME_CLASS(CCustomThread)->IsDerivedFrom(probe));
  EXPECT_EQ(CXThread::BeginThread(MESHARO_RUNTIME_CLASS(CCustomThread)), nullptr);  // abstract
  EXPECT_EQ(CXThread::BeginThread(nullptr), nullptr);
  ProbeThread owned;
  EXPECT_EQ(owned.GetRuntimeClassDescriptor(), probe);
  EXPECT_FALSE(owned.IsAutoDelete());
}

TEST(ThreadTest, BegunSuspendedRunsOnResumeAndDeletesItself) {
  Probe probe;
  std::future<void> deleted = probe.deleted.get_future();
  CXThread* thread = CXThread::BeginThread(MESHARO_RUNTIME_CLASS(ProbeThread), &probe,
                                           kThreadPriorityNormal, kThreadCreateSuspended);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->IsAutoDelete());
  EXPECT_EQ(thread->GetThreadParam(), &probe);
  // Set up while suspended, as a caller does before resuming.
  static_cast<ProbeThread*>(thread)->value = 42;
  CXThread::SleepCurrentThread(20);
  EXPECT_TRUE(Steps(probe).empty());

  EXPECT_TRUE(thread->ResumeThread());
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Steps(probe), (std::vector<std::string>{"start", "run", "finish", "deleted"}));
  EXPECT_EQ(probe.value_seen, 42);
  EXPECT_NE(probe.id, std::this_thread::get_id());
  EXPECT_EQ(probe.name, "PROBETHREAD-LON");  // the system keeps 15 bytes
}

TEST(ThreadTest, OwnedThreadIsWaitedForAndResumedOnce) {
  Probe probe;
  auto thread = std::make_unique<ProbeThread>();
  thread->own_probe = &probe;
  thread->behaviour = Behaviour::kWaitForRelease;
  EXPECT_TRUE(thread->Wait(0));  // never resumed: nothing to wait for
  ASSERT_TRUE(thread->ResumeThread());
  EXPECT_FALSE(thread->ResumeThread());
  EXPECT_FALSE(thread->Wait(20));
  probe.release = true;
  EXPECT_TRUE(thread->Wait());
  EXPECT_EQ(Steps(probe), (std::vector<std::string>{"start", "run", "finish"}));
  thread.reset();
  EXPECT_EQ(Steps(probe).back(), "deleted");
}

TEST(ThreadTest, CancelRequestIsSeenOnlyByThatThread) {
  Probe probe;
  ProbeThread thread;
  thread.own_probe = &probe;
  thread.behaviour = Behaviour::kWaitForCancel;
  ASSERT_TRUE(thread.ResumeThread());
  CXThread::SleepCurrentThread(20);
  EXPECT_FALSE(probe.saw_cancel);
  thread.RequestCancel();
  EXPECT_TRUE(thread.IsCancelRequested());
  EXPECT_FALSE(ShouldCancelThread());  // the test's own thread was not asked
  ASSERT_TRUE(thread.Wait(10000));
  EXPECT_TRUE(probe.saw_cancel);
}

TEST(ThreadTest, AnExceptionInRunStillFinishes) {
  Probe probe;
  ProbeThread thread;
  thread.own_probe = &probe;
  thread.behaviour = Behaviour::kThrow;
  ASSERT_TRUE(thread.ResumeThread());
  ASSERT_TRUE(thread.Wait(10000));
  EXPECT_EQ(Steps(probe), (std::vector<std::string>{"start", "run", "finish"}));
}

std::vector<int>* g_order = nullptr;
void Record(void* data) { g_order->push_back(*static_cast<int*>(data)); }

TEST(ApplicationTest, ExitCallbacksRunOnceInReverseOrderAtTheLastClose) {
  std::vector<int> order;
  g_order = &order;
  int one = 1, two = 2, three = 3;
  EXPECT_TRUE(InitMesharoApplication());
  EXPECT_TRUE(InitMesharoApplication());  // a second user, e.g. a receiver next to a sender
  EXPECT_FALSE(AddApplicationExitCallback(nullptr, &one));
  for (int* v : {&one, &two, &three}) EXPECT_TRUE(AddApplicationExitCallback(&Record, v));

  EXPECT_FALSE(CloseMesharoApplication());  // the other user keeps it open
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(CloseMesharoApplication());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(CloseMesharoApplication());  // nothing left to run
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

  // Opened again after a full close, it runs only what was registered since.
  EXPECT_TRUE(InitMesharoApplication());
  EXPECT_TRUE(AddApplicationExitCallback(&Record, &two));
  EXPECT_TRUE(CloseMesharoApplication());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 2}));
  g_order = nullptr;
}

struct ShutdownSeen {
  bool cancel = false;
  bool nested_close = true;
  bool late_ran = false;
};

void LateCallback(void* data) { static_cast<ShutdownSeen*>(data)->late_ran = true; }
void InspectShutdown(void* data) {
  auto* seen = static_cast<ShutdownSeen*>(data);
  seen->cancel = ShouldCancelThread();
  seen->nested_close = CloseMesharoApplication();
  AddApplicationExitCallback(&LateCallback, seen);
}

TEST(ApplicationTest, ShutdownCancelsThreadsAndWaitsForThem) {
  ASSERT_TRUE(InitMesharoApplication());
  ShutdownSeen seen;
  ASSERT_TRUE(AddApplicationExitCallback(&InspectShutdown, &seen));

  Probe running;
  std::future<void> running_deleted = running.deleted.get_future();
  CXThread* worker = CXThread::BeginThread(MESHARO_RUNTIME_CLASS(ProbeThread), &running);
  ASSERT_NE(worker, nullptr);
  static_cast<ProbeThread*>(worker)->behaviour = Behaviour::kWaitForCancel;
  ASSERT_TRUE(worker->ResumeThread());
  Probe idle;  // begun but never resumed: nobody else would ever delete it
  std::future<void> idle_deleted = idle.deleted.get_future();
  ASSERT_NE(CXThread::BeginThread(MESHARO_RUNTIME_CLASS(ProbeThread), &idle), nullptr);

  EXPECT_FALSE(ShouldCancelThread());
  EXPECT_TRUE(CloseMesharoApplication());
  // The worker saw the shut-down and ended before Close returned; the idle thread is gone.
  EXPECT_TRUE(running.saw_cancel);
  EXPECT_EQ(running_deleted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(idle_deleted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(Steps(idle), std::vector<std::string>{"deleted"});
  EXPECT_TRUE(seen.cancel);
  EXPECT_FALSE(seen.nested_close);
  EXPECT_TRUE(seen.late_ran);
  EXPECT_FALSE(ShouldCancelThread());  // over once the shut-down ended
}

TEST(TimeTest, CalendarTimeAndMonotonicTicks) {
  // std::time reads a coarse clock that may lag the precise one by a tick, so a second of slack
  // on either side.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t now = CXTime::GetCurrentTime().GetTime();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(now + 1, before);
  EXPECT_LE(now, after + 1);
  EXPECT_EQ(CXTime(1234).GetTime(), 1234u);
  EXPECT_LT(CXTime(1), CXTime(2));

  const std::uint64_t t0 = timeGetTick();
  CXThread::SleepCurrentThread(20);
  EXPECT_GE(timeGetTick() - t0, 20u);  // a sleep lasts at least as long as asked
  EXPECT_GE(OMPGetMaxThreadCount(), 1);
}

}  // namespace
}  // namespace mesharo
