#include "platform/mesharo/core/prefs.h"
