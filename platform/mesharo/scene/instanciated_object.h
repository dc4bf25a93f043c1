// CInstanciatedObject: base of the library's reference-counted objects (shared geometry, scenes).
// An object starts with one reference, held by whoever created it; AddRef adds one, Delete
// releases one and destroys the object with the last. The count is atomic, so references may be
// taken and released on several threads; the object itself is not made thread-safe by this.
// CXRef<T> is the owning handle that holds one reference.
#pragma once

#include <atomic>
#include <cassert>
#include <utility>

namespace mesharo {

class CInstanciatedObject {
 public:
  CInstanciatedObject() = default;
  CInstanciatedObject(const CInstanciatedObject&) = delete;
  CInstanciatedObject& operator=(const CInstanciatedObject&) = delete;
  // Destroying directly (delete, std::unique_ptr) is allowed only while one reference exists.
  virtual ~CInstanciatedObject() { assert(refs_.load(std::memory_order_relaxed) <= 1); }

  // Adds a reference; returns the new count.
  int AddRef() const { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Releases a reference and destroys the object when it was the last; returns the count left.
  int Delete() const {
    const int left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      refs_.store(1, std::memory_order_relaxed);  // lets the destructor's check pass
      delete this;
    }
    return left;
  }
  int GetRefCount() const { return refs_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<int> refs_{1};
};

// Releases with Delete: std::unique_ptr<T, CInstanciatedObjectReleaser> holds one reference.
struct CInstanciatedObjectReleaser {
  void operator()(const CInstanciatedObject* p) const {
    if (p) p->Delete();
  }
};

// An owning handle holding one reference to a T (a CInstanciatedObject). Copies add references.
template <class T>
class CXRef {
 public:
  CXRef() = default;
  // Takes over the reference the caller holds (a freshly created object's first reference).
  static CXRef Adopt(T* p) {
    CXRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to p.
  static CXRef Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  CXRef(const CXRef& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  CXRef(CXRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CXRef& operator=(CXRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CXRef() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Delete();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace mesharo
