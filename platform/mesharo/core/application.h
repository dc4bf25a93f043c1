// The scene library's process-wide application state: counted opening and closing by its users,
// and the exit callbacks that release process-wide resources at shut-down. Callbacks' data is
// owned by whoever registered it. All functions are thread-safe.
#pragma once

namespace mesharo {

// Opens the application for one more user; call before the first use of the library. Always
// succeeds (returns true). After a full close the application can be opened again.
bool InitMesharoApplication();

// Closes the application for one user. The call that closes it for its last user (or a call made
// while no user has it open) shuts it down: ShouldCancelThread() answers true from then until the
// shut-down ends; the exit callbacks run on the calling thread, the last registered first, each
// once (a callback registered while they run runs too); then the call waits for every library
// thread still running and deletes self-deleting threads that were never resumed. Returns true
// when this call shut the application down, false when other users keep it open or a shut-down
// is already running on this thread (a callback that closes again). A concurrent call from
// another thread waits for the running shut-down to end.
bool CloseMesharoApplication();

// Registers `callback`, run with `data` at the next shut-down. `data` is not owned and must stay
// valid until the callback has run. False (nothing registered) for a null callback.
using XApplicationExitCallback = void (*)(void* data);
bool AddApplicationExitCallback(XApplicationExitCallback callback, void* data);

// Number of threads the hardware runs at once; at least 1.
int OMPGetMaxThreadCount();

}  // namespace mesharo
