// printf_ over the host's formatting (see fake_printf.h).
#include "fakes/fake_printf.h"
#include <stdarg.h>
#include <stdio.h>
#include "printf.h"

std::string FakePrintf_Output;

// Weak, so a strong definition in the same test binary, such as the one in firmware_env.cpp,
// replaces it at link time.
__attribute__((weak)) void FakePrintf_Route(const char*) {}

void FakePrintf_Write(const char* text) {
    FakePrintf_Output += text;
    FakePrintf_Route(text);
}

int vprintf_(const char* format, va_list va) {
    char buffer[2048];
    // The buffer keeps at most 2047 characters, while n still counts the full formatted length.
    int n = vsnprintf(buffer, sizeof(buffer), format, va);
    FakePrintf_Write(buffer);
    return n;
}

int printf_(const char* format, ...) {
    va_list va;
    va_start(va, format);
    int n = vprintf_(format, va);
    va_end(va);
    return n;
}
