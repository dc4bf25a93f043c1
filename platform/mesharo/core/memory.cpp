#include "platform/mesharo/core/memory.h"
