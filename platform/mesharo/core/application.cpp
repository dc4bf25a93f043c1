#include "platform/mesharo/core/application.h"
