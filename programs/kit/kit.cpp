// The kit's support routines: formatted output over put.
#include "nimb.h"

extern "C" {
uint64_t Kit_MainStackBase = 0;
}

namespace {

// Collects characters into the caller's buffer, counting those that did not fit.
struct Sink {
    char* buffer;
    size_t size;
    size_t length;
    void Add(char c) {
        // Keeps one byte free for the terminator, while length counts every character. With size
        // 4, "hello" stores "hel" and length reaches 5; with size 0 nothing is stored.
        if (length + 1 < size) buffer[length] = c;
        length++;
    }
};

void AddNumber(Sink& out, uint64_t value, unsigned base, bool upper, bool negative, int width, bool zero) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are collected lowest first and emitted in reverse. A 64-bit value needs at most 20
    // decimal digits, so 24 is enough, and the do loop gives zero its one digit.
    char text[24];
    int n = 0;
    do {
        text[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    int used = n + (negative ? 1 : 0);
    // The sign goes before zero padding but after spaces: -42 in width 5 becomes "-0042" or "
    // -42".
    if (negative && zero) out.Add('-');
    for (; used < width; used++) out.Add(zero ? '0' : ' ');
    if (negative && !zero) out.Add('-');
    while (n > 0) out.Add(text[--n]);
}

}  // namespace

extern "C" int vformat(char* buffer, size_t size, const char* format, va_list va) {
    Sink out = {buffer, size, 0};
    for (const char* p = format; *p != '\0'; p++) {
        if (*p != '%') {
            out.Add(*p);
            continue;
        }
        p++;
        bool zero = false;
        int width = 0;
        if (*p == '0') {
            zero = true;
            p++;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l') {
            longs++;
            p++;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            int64_t v = longs ? va_arg(va, int64_t) : va_arg(va, int);
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            AddNumber(out, magnitude, 10, false, v < 0, width, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = longs ? va_arg(va, uint64_t) : va_arg(va, unsigned);
            AddNumber(out, v, *p == 'u' ? 10 : 16, *p == 'X', false, width, zero);
            break;
        }
        case 'p':
            out.Add('0');
            out.Add('x');
            AddNumber(out, reinterpret_cast<uint64_t>(va_arg(va, void*)), 16, false, false, width, zero);
            break;
        case 's': {
            const char* s = va_arg(va, const char*);
            if (s == nullptr) s = "(null)";
            int n = static_cast<int>(strlen(s));
            for (; n < width; n++) out.Add(' ');
            while (*s != '\0') out.Add(*s++);
            break;
        }
        case 'c': out.Add(static_cast<char>(va_arg(va, int))); break;
        case '\0':
            p--;  // a lone % at the end
            break;
        default: out.Add(*p); break;
        }
    }
    if (size != 0) buffer[out.length < size ? out.length : size - 1] = '\0';
    return static_cast<int>(out.length);
}

extern "C" int format(char* buffer, size_t size, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int n = vformat(buffer, size, fmt, va);
    va_end(va);
    return n;
}

// Formats on the stack and sends the text with a single put, at most 511 characters. A
// 600-character result sends 511 but still returns 600, and the result of put is not reported.
static int PrintVa(uint64_t desc, const char* fmt, va_list va) {
    char text[512];
    int n = vformat(text, sizeof(text), fmt, va);
    size_t length = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    put(desc, text, length);
    return n;
}

extern "C" int printOn(uint64_t desc, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int n = PrintVa(desc, fmt, va);
    va_end(va);
    return n;
}

extern "C" int print(const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int n = PrintVa(TERM, fmt, va);
    va_end(va);
    return n;
}
