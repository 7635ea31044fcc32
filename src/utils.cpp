// String and memory primitives, and the levelled log.
#include "utils.h"
#include "console.h"
#include "serial.h"

// A machine word that may sit at any address and alias any object, so that the copies
// below can move eight bytes per step without assuming alignment.
typedef uint64_t __attribute__((may_alias, aligned(1))) AnyWord;
constexpr size_t WORD = sizeof(uint64_t);

static bool IsWordAligned(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & (WORD - 1)) == 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

int strcmp(const char* s1, const char* s2) {
    while (*s1 != '\0' && *s2 != '\0' && *s1 == *s2) {
        s1++;
        s2++;
    }
    // Signed bytes on purpose: 0x80-0xFF order before NUL and ASCII.
    return static_cast<int>(static_cast<int8_t>(*s1)) - static_cast<int>(static_cast<int8_t>(*s2));
}

void strcpy(char* dest, const char* src) {
    while (*src != '\0') *dest++ = *src++;
    *dest = '\0';
}

// Ascending copy; correct for disjoint ranges and for dest below src.
static void CopyForward(uint8_t* d, const uint8_t* s, size_t n) {
    while (n > 0 && !IsWordAligned(d)) {
        *d++ = *s++;
        n--;
    }
    for (; n >= WORD; n -= WORD, d += WORD, s += WORD)
        *reinterpret_cast<AnyWord*>(d) = *reinterpret_cast<const AnyWord*>(s);
    while (n > 0) {
        *d++ = *s++;
        n--;
    }
}

// Descending copy (last byte first); correct for src below dest.
static void CopyBackward(uint8_t* d, const uint8_t* s, size_t n) {
    d += n;
    s += n;
    while (n > 0 && !IsWordAligned(d)) {
        *--d = *--s;
        n--;
    }
    for (; n >= WORD; n -= WORD) {
        d -= WORD;
        s -= WORD;
        *reinterpret_cast<AnyWord*>(d) = *reinterpret_cast<const AnyWord*>(s);
    }
    while (n > 0) {
        *--d = *--s;
        n--;
    }
}

void* memcpy(void* __restrict dest, const void* __restrict src, size_t n) {
    CopyForward(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d < s)
        CopyForward(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
    else if (s < d)
        CopyBackward(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
    return dest;
}

void* memset(void* s, int c, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(s);
    uint8_t byte = static_cast<uint8_t>(c);
    while (n > 0 && !IsWordAligned(d)) {
        *d++ = byte;
        n--;
    }
    uint64_t pattern = 0x0101010101010101ull * byte;
    for (; n >= WORD; n -= WORD, d += WORD) *reinterpret_cast<AnyWord*>(d) = pattern;
    while (n > 0) {
        *d++ = byte;
        n--;
    }
    return s;
}

int memcmp(const void* s1, const void* s2, size_t n) {
    const uint8_t* a = static_cast<const uint8_t*>(s1);
    const uint8_t* b = static_cast<const uint8_t*>(s2);
    // Skip equal words quickly; the first difference is then found byte by byte.
    while (n >= WORD && *reinterpret_cast<const AnyWord*>(a) == *reinterpret_cast<const AnyWord*>(b)) {
        a += WORD;
        b += WORD;
        n -= WORD;
    }
    for (; n > 0; n--, a++, b++) {
        if (*a != *b) return *a < *b ? -1 : 1;
    }
    return 0;
}

static constexpr const char* LogTags[] = {
    "\033[0;32m[Success]\033[0m: ",
    "\033[0;34m[Info]\033[0m: ",
    "\033[0;33m[Warning]\033[0m: ",
    "\033[0;31m[Error]\033[0m: ",
    "\033[0;37m\033[0;41m[Critical]\033[0m: ",
};
static constexpr const char* LogUnknownTag = "[?]: ";

void Log(uint8_t level, const char* str) {
    const char* tag = level < sizeof(LogTags) / sizeof(LogTags[0]) ? LogTags[level] : LogUnknownTag;
    Console_PutStr(tag);
    Serial_SendStr(tag);
    Console_PutStr(str);
    Console_PutStr("\n");
    Serial_SendStr(str);
    Serial_SendStr("\n");
}
