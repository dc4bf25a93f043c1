// CXThread: a library thread, created suspended and started by ResumeThread; a thread made by
// BeginThread owns itself and is deleted after its body, one constructed directly belongs to its
// creator. CCustomThread is the base of user threads. Public members are thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace mesharo {

class CXThread;

namespace internal {
void FinishThreadsAtShutdown();  // see thread_internal.h
}  // namespace internal

// Describes a class: its name, its base class (null at the root) and how to create an object of
// it (null for abstract classes). Descriptors are constant statics defined by
// MESHARO_IMPLEMENT_RUNTIME_CLASS and live as long as the program.
struct CXRuntimeClass {
  using Creator = std::unique_ptr<CXThread> (*)();

  const char* className;
  const CXRuntimeClass* baseClass;
  Creator creator;

  // True when this class is `base` or derives from it.
  bool IsDerivedFrom(const CXRuntimeClass* base) const;
  // A new object of the class, or null for an abstract class.
  std::unique_ptr<CXThread> CreateObject() const { return creator ? creator() : nullptr; }

  template <class T>
  static constexpr Creator CreatorFor() {
    static_assert(std::is_base_of_v<CXThread, T>, "a runtime class must derive from CXThread");
    if constexpr (std::is_abstract_v<T> || !std::is_default_constructible_v<T>) {
      return nullptr;
    } else {
      return []() -> std::unique_ptr<CXThread> { return std::make_unique<T>(); };
    }
  }
};

// In the class body: declares the class's descriptor and its GetRuntimeClassDescriptor.
#define MESHARO_DECLARE_RUNTIME_CLASS(ClassName)                                \
 public:                                                                        \
  static const ::mesharo::CXRuntimeClass kRuntimeClass;                         \
  const ::mesharo::CXRuntimeClass* GetRuntimeClassDescriptor() const override { \
    return &kRuntimeClass;                                                      \
  }

// In one source file: defines the descriptor of ClassName, whose base class is BaseName.
#define MESHARO_IMPLEMENT_RUNTIME_CLASS(ClassName, BaseName)   \
  const ::mesharo::CXRuntimeClass ClassName::kRuntimeClass = { \
      #ClassName, &BaseName::kRuntimeClass, ::mesharo::CXRuntimeClass::CreatorFor<ClassName>()}

// The descriptor of a class declared with MESHARO_DECLARE_RUNTIME_CLASS.
#define MESHARO_RUNTIME_CLASS(ClassName) (&ClassName::kRuntimeClass)

// BeginThread's priority argument. The library runs every thread at the process's priority;
// the value is accepted as a hint only.
inline constexpr int kThreadPriorityLow = 0;
inline constexpr int kThreadPriorityNormal = 1;
inline constexpr int kThreadPriorityHigh = 2;

// BeginThread's creation flags.
inline constexpr unsigned int kThreadCreateSuspended = 1;  // start only at ResumeThread

inline constexpr int kThreadWaitInfinite = -1;

class CXThread {
 public:
  // A suspended thread, owned by the caller (auto-delete off).
  CXThread();
  virtual ~CXThread();
  CXThread(const CXThread&) = delete;
  CXThread& operator=(const CXThread&) = delete;

  static const CXRuntimeClass kRuntimeClass;
  virtual const CXRuntimeClass* GetRuntimeClassDescriptor() const { return &kRuntimeClass; }

  // Creates an object of `runtimeClass` (which must describe a creatable class derived from
  // CXThread; otherwise null is returned) with auto-delete on, so that the thread owns itself.
  // `param` is not owned and is handed to the thread (GetThreadParam). With
  // kThreadCreateSuspended in `creationFlags` the thread waits for ResumeThread, so the caller
  // can set it up first; without it the thread starts at once and the returned pointer must not
  // be used any more, as the thread may already be gone. `priority` is a hint (kThreadPriority*).
  static CXThread* BeginThread(const CXRuntimeClass* runtimeClass, void* param = nullptr,
                               int priority = kThreadPriorityNormal,
                               unsigned int creationFlags = kThreadCreateSuspended);

  // Starts the thread; true when this call started it, false when it had been started before.
  // If the system cannot create a thread, the body runs on the calling thread before this
  // returns, so Run is never skipped. After it returns, a self-deleting thread must not be used:
  // it may have finished and been deleted.
  bool ResumeThread();

  // With auto-delete on, the object deletes itself after Finish (it must come from new or
  // BeginThread), and a shut-down of the application deletes it if it was never resumed. With it
  // off, the owner deletes the object, after Wait when the thread was resumed. Set before
  // ResumeThread.
  void SetAutoDelete(bool autoDelete);
  bool IsAutoDelete() const;

  // Names the thread (the system keeps the first 15 bytes). Takes effect at once when called on
  // the thread itself (as Start does), otherwise when the thread starts.
  void SetThreadName(const char* name);
  void SetThreadName(const wchar_t* name);

  void* GetThreadParam() const { return param_; }

  // Asks the thread to stop; its Run sees the request through ShouldCancelThread().
  void RequestCancel() { cancel_requested_.store(true, std::memory_order_release); }
  bool IsCancelRequested() const { return cancel_requested_.load(std::memory_order_acquire); }

  // Waits until the thread's body has ended (or it was never resumed); false when `timeoutMs`
  // (kThreadWaitInfinite for no limit) passed first. Only for threads with auto-delete off, and
  // not from the thread itself.
  bool Wait(int timeoutMs = kThreadWaitInfinite);

  // Suspends the calling thread for `milliseconds` (0 or less yields).
  static void SleepCurrentThread(int milliseconds);

 protected:
  // The body, on the new thread: Start, then Run when Start returned true, then Finish. An
  // exception out of any of them is caught and ends that step.
  virtual bool Start();  // true to go on with Run
  virtual bool Run() = 0;
  virtual void Finish() {}

 private:
  friend void internal::FinishThreadsAtShutdown();

  static void Body(CXThread* self);
  void ApplyThreadName();

  void* param_ = nullptr;
  std::atomic<bool> cancel_requested_{false};
  mutable std::mutex name_mutex_;
  std::string name_;
  // Guarded by the library's thread registry lock.
  bool auto_delete_ = false;
  bool started_ = false;
  bool running_ = false;
  std::thread thread_;
};

// The base class of the library's users' threads.
class CCustomThread : public CXThread {
  MESHARO_DECLARE_RUNTIME_CLASS(CCustomThread)
};

// True when the calling thread should stop its work: the CXThread it runs was asked to stop, or
// the application is shutting down (CloseMesharoApplication).
bool ShouldCancelThread();

}  // namespace mesharo
