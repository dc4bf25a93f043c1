#include "platform/mesharo/core/files.h"
