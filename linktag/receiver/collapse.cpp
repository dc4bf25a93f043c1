// Pass-through collapse step: nothing is collapsed yet; the full step arrives with its own work.
#include "linktag/receiver/scene_receiver.h"

namespace mesharo {

bool CLUSceneReceiver::DoCollapse(C3DScene* /*scene*/, NodeMap& /*nodes*/) { return false; }

}  // namespace mesharo
