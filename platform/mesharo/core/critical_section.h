// CXCriticalSection: a re-entrant lock (the same thread may take it again). CXSingleLock takes a
// critical section for the lifetime of the lock object, like std::lock_guard; the section must
// outlive the lock. Both are thread-safe by purpose and neither can be copied.
//
// Every container of the library carries one of these, and its readers take it for each value
// they read, mostly again on a thread that already holds it. So the section is built for that
// case: taking it again is a comparison and an increment, with no atomic read-modify-write and no
// call into the system library; a first lock is one compare-and-swap, its release one exchange. A
// thread that finds the section held by another sleeps on it (futex wait through std::atomic).
#pragma once

#include <atomic>
#include <cstdint>

#if !((defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__aarch64__)))
#include <pthread.h>
#endif

namespace mesharo {

class CXCriticalSection {
 public:
  CXCriticalSection() = default;
  CXCriticalSection(const CXCriticalSection&) = delete;
  CXCriticalSection& operator=(const CXCriticalSection&) = delete;

  void Lock() const {
    const std::uintptr_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    std::uint32_t seen = kFree;
    if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      LockContended(seen);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool TryLock() const {
    const std::uintptr_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    std::uint32_t seen = kFree;
    if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  // Only by the thread holding the section.
  void Unlock() const {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;    // held, nobody waiting
  static constexpr std::uint32_t kWaited = 2;  // held, and a thread may be waiting

  // A value unique to the calling thread while it runs, never 0, and the same in every module
  // of the process (a thread-local's address would differ between shared libraries): the
  // thread's control block, which the thread pointer register holds.
  static std::uintptr_t ThreadToken() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__aarch64__))
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
  }
  void LockContended(std::uint32_t seen) const {
    // Spin briefly: sections are held for a few reads, so the holder is usually done soon.
    for (int spin = 0; spin < 64 && seen != kFree; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree) {
        std::uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
          return;
        seen = expected;
      }
    }
    // Mark the section waited for, then sleep until it is released; whoever takes it from here
    // keeps the mark, so that its release wakes the next sleeper.
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree)
      state_.wait(kWaited, std::memory_order_relaxed);
  }

  // The holder's thread token, 0 when free. Another thread only ever compares it with its own
  // token, which it can never find there, so a relaxed read is enough.
  mutable std::atomic<std::uintptr_t> owner_{0};
  mutable std::atomic<std::uint32_t> state_{kFree};
  mutable std::uint32_t depth_ = 0;  // read and written by the holder only
};

class CXSingleLock {
 public:
  // Locks at once unless `lockNow` is false (then call Lock).
  explicit CXSingleLock(const CXCriticalSection* section, bool lockNow = true) : s_(section) {
    if (lockNow) Lock();
  }
  ~CXSingleLock() { Unlock(); }
  CXSingleLock(const CXSingleLock&) = delete;
  CXSingleLock& operator=(const CXSingleLock&) = delete;

  void Lock() {
    if (s_ && !locked_) {
      s_->Lock();
      locked_ = true;
    }
  }
  void Unlock() {
    if (s_ && locked_) {
      s_->Unlock();
      locked_ = false;
    }
  }
  bool IsLocked() const { return locked_; }

 private:
  const CXCriticalSection* s_;
  bool locked_ = false;
};

}  // namespace mesharo
