// The memory routines that the compiler may call on its own (structure copies and
// clears) in a freestanding module.
#include <stddef.h>

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dest);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dest;
}

extern "C" void* memset(void* dest, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dest);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(c);
    return dest;
}
