#include "platform/mesharo/core/archive.h"
