#include "platform/mesharo/core/thread.h"
