// CXCriticalSection: a re-entrant lock (the same thread may take it again). CXSingleLock takes a
// critical section for the lifetime of the lock object, like std::lock_guard; the section must
// outlive the lock. Both are thread-safe by purpose and neither can be copied.
#pragma once

#include <mutex>

namespace mesharo {

class CXCriticalSection {
 public:
  CXCriticalSection() = default;
  CXCriticalSection(const CXCriticalSection&) = delete;
  CXCriticalSection& operator=(const CXCriticalSection&) = delete;

  void Lock() const { m_.lock(); }
  bool TryLock() const { return m_.try_lock(); }
  void Unlock() const { m_.unlock(); }

 private:
  mutable std::recursive_mutex m_;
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
