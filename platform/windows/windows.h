// Umbrella header of the Windows services stand-in: the registry, the shell's known folders,
// run-time library loading, process snapshots and processes, as the system uses them on Windows.
// Include this to use any of them; locations.h says where the stand-in keeps its data.
#pragma once

#include "platform/windows/library_loader.h"
#include "platform/windows/locations.h"
#include "platform/windows/processes.h"
#include "platform/windows/registry.h"
#include "platform/windows/shell_folders.h"
#include "platform/windows/tool_help.h"
#include "platform/windows/win_types.h"
