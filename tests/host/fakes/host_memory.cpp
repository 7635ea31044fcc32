// The kernel's memory routines for test binaries that do not link src/utils.cpp: utils.h
// renames memcpy, memset and memmove to these, and the host's C library does the work.
#include <cstring>

extern "C" {
void* Nimb_memcpy(void* dest, const void* src, size_t n) {
    return std::memcpy(dest, src, n);
}
void* Nimb_memset(void* s, int c, size_t n) {
    return std::memset(s, c, n);
}
void* Nimb_memmove(void* dest, const void* src, size_t n) {
    return std::memmove(dest, src, n);
}
}
