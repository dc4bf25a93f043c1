// Umbrella header of the scene library stand-in: include this to use any of its types.
#pragma once

#include "platform/mesharo/core/application.h"
#include "platform/mesharo/core/archive.h"
#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/collections.h"
#include "platform/mesharo/core/critical_section.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/files.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/memory.h"
#include "platform/mesharo/core/stdio_file_ex.h"
#include "platform/mesharo/core/thread.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/core/xtime.h"
