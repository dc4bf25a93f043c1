#include "platform/mesharo/core/custom_data.h"
