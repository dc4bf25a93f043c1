#include "platform/mesharo/core/stdio_file_ex.h"
