#include "platform/mesharo/core/xtime.h"
