// Links between the application state and the thread registry of the library; not part of its
// public interface. Both functions are thread-safe.
#pragma once

namespace mesharo::internal {

// True while CloseMesharoApplication shuts the application down.
bool IsApplicationShuttingDown();

// Waits until no library thread other than the calling one runs its body, then deletes the
// self-deleting threads that were never resumed. Called by the shut-down.
void FinishThreadsAtShutdown();

}  // namespace mesharo::internal
