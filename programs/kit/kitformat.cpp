// snprintf and vsnprintf: the kernel's formatting engine (src/printf.cpp, built into the
// kit's library), writing into the caller's buffer.
#include "kitformat.h"
#include "nimb.h"
#include "printf.h"

// The engine's terminal output, which only printf_ uses: one character on the terminal.
void PutChar(char character) {
    put(TERM, &character, 1);
}

extern "C" int vsnprintf(char* buffer, size_t size, const char* format, va_list va) {
    return vsnprintf_(buffer, size, format, va);
}

extern "C" int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int n = vsnprintf_(buffer, size, format, va);
    va_end(va);
    return n;
}
