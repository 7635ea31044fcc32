// The levels of Log, for the kernel and for modules (which log through the kernel call
// table): each level has its own tag and colour.
#pragma once
#include <stdint.h>

enum Log_Level : uint8_t {
    LOG_SUCCESS = 0,
    LOG_INFO = 1,
    LOG_WARNING = 2,
    LOG_ERROR = 3,
    LOG_CRITICAL = 4,
};
