#include "platform/mesharo/core/thread.h"

#include <pthread.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <unordered_set>
#include <vector>

#include "platform/mesharo/core/thread_internal.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

namespace {

// Every live CXThread, so that a shut-down can wait for running bodies and delete self-deleting
// threads nobody resumed. The lock also guards each thread's state flags and std::thread handle.
struct ThreadRegistry {
  std::mutex mutex;
  std::condition_variable body_ended;
  std::unordered_set<CXThread*> threads;
};

// Never destroyed: a self-deleting thread may still deregister while statics are torn down.
ThreadRegistry& Registry() {
  static ThreadRegistry* registry = new ThreadRegistry;
  return *registry;
}

// The CXThread whose body runs on this thread, or null.
thread_local CXThread* t_current = nullptr;

}  // namespace

bool CXRuntimeClass::IsDerivedFrom(const CXRuntimeClass* base) const {
  for (const CXRuntimeClass* c = this; c; c = c->baseClass)
    if (c == base) return true;
  return false;
}

const CXRuntimeClass CXThread::kRuntimeClass = {"CXThread", nullptr, nullptr};
MESHARO_IMPLEMENT_RUNTIME_CLASS(CCustomThread, CXThread);

CXThread::CXThread() {
  ThreadRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.threads.insert(this);
}

CXThread::~CXThread() {
  ThreadRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  // Deleting a thread whose body still runs is a caller mistake: the derived parts are already
  // gone. Wait first.
  assert(!running_);
  r.threads.erase(this);
  std::thread handle = std::move(thread_);
  lock.unlock();
  if (handle.joinable()) {
    if (handle.get_id() == std::this_thread::get_id())
      handle.detach();
    else
      handle.join();
  }
}

CXThread* CXThread::BeginThread(const CXRuntimeClass* runtimeClass, void* param, int /*priority*/,
                                unsigned int creationFlags) {
  if (!runtimeClass || !runtimeClass->IsDerivedFrom(&CXThread::kRuntimeClass)) return nullptr;
  std::unique_ptr<CXThread> thread = runtimeClass->CreateObject();
  if (!thread) return nullptr;
  thread->param_ = param;
  thread->SetAutoDelete(true);
  CXThread* raw = thread.release();  // owned by itself from here on
  if ((creationFlags & kThreadCreateSuspended) == 0) raw->ResumeThread();
  return raw;
}

bool CXThread::ResumeThread() {
  ThreadRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (started_) return false;
    started_ = true;
    running_ = true;
    try {
      // Under the lock, so that the body cannot reach its end (which takes the lock and may
      // detach the handle) before the handle is stored.
      thread_ = std::thread(&CXThread::Body, this);
      return true;
    } catch (...) {
      // No thread to be had: run the body right here, below, so that its work still happens.
    }
  }
  Body(this);
  return true;
}

void CXThread::Body(CXThread* self) {
  CXThread* const previous = t_current;
  t_current = self;
  self->ApplyThreadName();
  try {
    if (self->Start()) self->Run();
  } catch (...) {
  }
  try {
    self->Finish();
  } catch (...) {
  }
  t_current = previous;

  bool delete_self = false;
  {
    ThreadRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    self->running_ = false;
    delete_self = self->auto_delete_;
    if (delete_self && self->thread_.joinable()) self->thread_.detach();
  }
  Registry().body_ended.notify_all();
  // With auto-delete off, the owner may delete the object as soon as the lock is released; it is
  // not touched again.
  if (delete_self) delete self;
}

void CXThread::SetAutoDelete(bool autoDelete) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  auto_delete_ = autoDelete;
}

bool CXThread::IsAutoDelete() const {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  return auto_delete_;
}

void CXThread::SetThreadName(const char* name) {
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    name_ = name ? name : "";
  }
  if (t_current == this) ApplyThreadName();
}

void CXThread::SetThreadName(const wchar_t* name) { SetThreadName(XCW2A(name).c_str()); }

void CXThread::ApplyThreadName() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    name = name_;
  }
  if (name.empty()) return;
  // The system limits names to 15 bytes; cut at a character boundary of the UTF-8 text.
  if (name.size() > 15) {
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  pthread_setname_np(pthread_self(), name.c_str());
}

bool CXThread::Wait(int timeoutMs) {
  ThreadRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  assert(!auto_delete_ && "a self-deleting thread may be gone; it cannot be waited for");
  assert(t_current != this && "a thread cannot wait for itself");
  auto ended = [this] { return !running_; };
  if (timeoutMs < 0) {
    r.body_ended.wait(lock, ended);
    return true;
  }
  return r.body_ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

void CXThread::SleepCurrentThread(int milliseconds) {
  if (milliseconds <= 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool CXThread::Start() { return true; }

bool ShouldCancelThread() {
  return (t_current && t_current->IsCancelRequested()) || internal::IsApplicationShuttingDown();
}

namespace internal {

void FinishThreadsAtShutdown() {
  ThreadRegistry& r = Registry();
  std::vector<CXThread*> never_resumed;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.body_ended.wait(lock, [&] {
      for (CXThread* t : r.threads)
        if (t != t_current && t->running_) return false;
      return true;
    });
    for (CXThread* t : r.threads) {
      if (t->auto_delete_ && !t->started_) {
        t->started_ = true;  // a late ResumeThread must not start it
        never_resumed.push_back(t);
      }
    }
  }
  // Owned by nobody but themselves, and they will never run to delete themselves.
  for (CXThread* t : never_resumed) delete t;
}

}  // namespace internal

}  // namespace mesharo
