// The kit's string and memory routines. The compiler itself may call memcpy, memmove,
// memset and memcmp, so they are written as plain loops it cannot turn back into calls
// to themselves (programs are built with -fno-tree-loop-distribute-patterns).
#include "kitstring.h"
#include <stdint.h>

extern "C" {

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') n++;
    return n;
}

int strcmp(const char* a, const char* b) {
    return strncmp(a, b, SIZE_MAX);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == '\0') return 0;
    }
    return 0;
}

char* strcpy(char* dest, const char* src) {
    return static_cast<char*>(memcpy(dest, src, strlen(src) + 1));
}

// As C's: copies at most n bytes and fills the rest of them with NULs; the result is
// not terminated when src has n bytes or more.
char* strncpy(char* dest, const char* src, size_t n) {
    size_t length = strnlen(src, n);
    memcpy(dest, src, length);
    memset(dest + length, 0, n - length);
    return dest;
}

char* strcat(char* dest, const char* src) {
    strcpy(dest + strlen(dest), src);
    return dest;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; s++) {
        if (*s == static_cast<char>(c)) last = s;
        if (*s == '\0') return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle) {
    size_t length = strlen(needle);
    for (; *haystack != '\0' || length == 0; haystack++) {
        if (strncmp(haystack, needle, length) == 0) return const_cast<char*>(haystack);
    }
    return nullptr;
}

void* memcpy(void* dest, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    if (d < s) {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    } else {
        for (size_t i = n; i-- > 0;) d[i] = s[i];
    }
    return dest;
}

void* memset(void* dest, int c, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(c);
    return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; i++)
        if (p[i] == static_cast<uint8_t>(c)) return const_cast<uint8_t*>(p + i);
    return nullptr;
}

}  // extern "C"
