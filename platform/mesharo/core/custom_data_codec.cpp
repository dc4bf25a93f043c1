#include "platform/mesharo/core/custom_data_codec.h"
