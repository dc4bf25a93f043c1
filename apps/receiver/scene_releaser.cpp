#include "apps/receiver/scene_releaser.h"

#include <system_error>

namespace lumora {

SceneReleaser::~SceneReleaser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Without a thread (it could not start) what is left is released here.
  for (mesharo::C3DScene* scene : pending_) scene->Delete();
}

void SceneReleaser::Release(mesharo::C3DScene* scene) {
  if (scene == nullptr) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      lock.unlock();
      scene->Delete();  // no thread to be had: released on the caller's
      return;
    }
  }
  changed_.wait(lock, [&] { return pending_.size() < kMaxPending; });
  pending_.push_back(scene);
  lock.unlock();
  changed_.notify_all();
}

void SceneReleaser::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

void SceneReleaser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping with nothing left
    mesharo::C3DScene* scene = pending_.front();
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room for a waiting caller
    scene->Delete();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace lumora
