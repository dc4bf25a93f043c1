// SceneReleaser: releases received scenes on a thread of its own, so that the thread delivering
// transfers goes on with the next one while the last one's nodes and objects are freed. At most
// kMaxPending scenes wait; a caller handing over one more waits for room. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/mesharo/scene/scene.h"

namespace lumora {

class SceneReleaser {
 public:
  static constexpr std::size_t kMaxPending = 8;

  SceneReleaser() = default;
  SceneReleaser(const SceneReleaser&) = delete;
  SceneReleaser& operator=(const SceneReleaser&) = delete;
  // Releases what is still pending, then stops the thread.
  ~SceneReleaser();

  // Takes over the caller's reference to `scene` (null is ignored) and releases it soon. The
  // thread starts with the first scene.
  void Release(mesharo::C3DScene* scene);
  // Returns once every scene handed over so far is released.
  void Wait();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<mesharo::C3DScene*> pending_;
  bool busy_ = false;  // the thread is releasing a scene taken from pending_
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lumora
