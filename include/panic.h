// The panic path: Panic_Print(), the caller's details through printf_, Panic_Halt().
#pragma once
#include <stdarg.h>
#include "printf.h"

extern bool InPanic;

void Panic_Print();
[[noreturn]] void Panic_Halt();

// The whole path for a fatal error whose details are one formatted text: the report's
// banner, the details, the halt, always in that order.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void Panic_Fatal(const char* format, ...) {
    Panic_Print();
    va_list va;
    va_start(va, format);
    vprintf_(format, va);
    va_end(va);
    Panic_Halt();
}
