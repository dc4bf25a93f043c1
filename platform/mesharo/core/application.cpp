#include "platform/mesharo/core/application.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mesharo/core/thread_internal.h"

namespace mesharo {

namespace {

struct ExitCallback {
  XApplicationExitCallback callback;
  void* data;
};

struct ApplicationState {
  std::mutex mutex;
  std::condition_variable shutdown_done;
  int users = 0;
  bool shutting_down = false;
  std::thread::id shutdown_thread;
  std::vector<ExitCallback> callbacks;
  std::atomic<bool> shutting_down_flag{false};  // read without the mutex by ShouldCancelThread
};

// Never destroyed: threads and late callers may still reach it while static objects are torn
// down at process exit.
ApplicationState& State() {
  static ApplicationState* state = new ApplicationState;
  return *state;
}

// Waits for a shut-down running on another thread; a shut-down on this thread (a callback
// calling back in) does not wait for itself.
void WaitForOtherShutdown(ApplicationState& s, std::unique_lock<std::mutex>& lock) {
  s.shutdown_done.wait(
      lock, [&] { return !s.shutting_down || s.shutdown_thread == std::this_thread::get_id(); });
}

}  // namespace

namespace internal {

bool IsApplicationShuttingDown() {
  return State().shutting_down_flag.load(std::memory_order_acquire);
}

}  // namespace internal

bool InitMesharoApplication() {
  ApplicationState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitForOtherShutdown(s, lock);
  ++s.users;
  return true;
}

bool CloseMesharoApplication() {
  ApplicationState& s = State();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    WaitForOtherShutdown(s, lock);
    if (s.shutting_down) return false;  // called again from an exit callback
    if (s.users > 0) --s.users;
    if (s.users > 0) return false;
    s.shutting_down = true;
    s.shutdown_thread = std::this_thread::get_id();
    s.shutting_down_flag.store(true, std::memory_order_release);
  }

  // Callbacks run without the lock, so that they may register callbacks or query the state.
  for (;;) {
    ExitCallback next;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.callbacks.empty()) break;
      next = s.callbacks.back();
      s.callbacks.pop_back();
    }
    try {
      next.callback(next.data);
    } catch (...) {
      // A failing callback must not keep the others from releasing their resources.
    }
  }

  internal::FinishThreadsAtShutdown();

  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shutting_down = false;
    s.shutdown_thread = std::thread::id();
    s.shutting_down_flag.store(false, std::memory_order_release);
  }
  s.shutdown_done.notify_all();
  return true;
}

bool AddApplicationExitCallback(XApplicationExitCallback callback, void* data) {
  if (!callback) return false;
  ApplicationState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.callbacks.push_back({callback, data});
  return true;
}

int OMPGetMaxThreadCount() {
  const unsigned int count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace mesharo
