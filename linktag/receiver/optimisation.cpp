// Pass-through optimisation step: scenes are not reduced yet; the full step arrives with its own work.
#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/receiver/scene_receiver.h"

namespace mesharo {

C3DScene* CLUSceneReceiver::OptimizeScene(C3DScene* scene, NodeMap& /*nodes*/) { return scene; }

C3DScene* DoOptimization(C3DScene* scene, std::uint32_t /*flags*/,
                         CLinkTag::OptimizationMethod /*method*/) {
  return scene;
}

}  // namespace mesharo
