// printf_ over the host's formatting (see fake_printf.h).
#include "fakes/fake_printf.h"
#include <stdarg.h>
#include <stdio.h>
#include "printf.h"

std::string FakePrintf_Output;

// Weak, so a test environment's own definition replaces it at link time without a duplicate
// symbol.
__attribute__((weak)) void FakePrintf_Route(const char*) {}

void FakePrintf_Write(const char* text) {
    FakePrintf_Output += text;
    FakePrintf_Route(text);
}

int printf_(const char* format, ...) {
    char buffer[2048];
    va_list va;
    va_start(va, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, va);
    va_end(va);
    FakePrintf_Write(buffer);
    // This is the full formatted length, which can exceed the 2047 characters kept.
    return n;
}
