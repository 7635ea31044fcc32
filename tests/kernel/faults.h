// Shared by the fault test images: each runner waits until the CPU tables are in place,
// says which instruction is about to fault, and executes it. The boot test compares the
// report on the serial line with the announced address.
#pragma once
#include <stdint.h>
#include "ktest.h"
#include "printf.h"

inline void Faults_Announce(const char* what, const void* rip) {
    printf_("fault test: %s at 0x%lX\n", what, reinterpret_cast<uint64_t>(rip));
}
