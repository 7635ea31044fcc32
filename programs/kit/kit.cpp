// The kit's support routines: formatted output over put, and the memory routines.
#include "nimb.h"

extern "C" {
uint64_t Kit_MainStackBase = 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dest;
}

extern "C" void* memmove(void* dest, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    // Overlapping ranges need the right direction. Moving 3 bytes of "abcd" up by one must give
    // "aabc"; a forward copy would reread bytes it had just written and give "aaaa".
    if (d < s) {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    } else {
        // The test comes before the decrement, so the body sees n - 1 down to 0, and n = 0 copies
        // nothing even though i is unsigned.
        for (size_t i = n; i-- > 0;) d[i] = s[i];
    }
    return dest;
}

extern "C" void* memset(void* dest, int c, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(c);
    return dest;
}

// Compares bytes as unsigned, so 0x80 sorts above 0x7F; the first difference decides.
extern "C" int memcmp(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

int64_t GetDesc(const char* path) {
    return GetDesc(path, strlen(path));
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

int vformat(char* buffer, size_t size, const char* format, va_list va) {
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
            // One l or two both select 64 bits; without any, the argument must be read as the int
            // that was passed.
            int64_t v = longs ? va_arg(va, int64_t) : va_arg(va, int);
            // Negating as unsigned keeps the lowest int64_t value, whose magnitude 2^63 does not
            // fit the signed type, from overflowing.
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
            // Pads on the left with spaces even under the 0 flag; a string longer than the width
            // is printed whole.
            for (; n < width; n++) out.Add(' ');
            while (*s != '\0') out.Add(*s++);
            break;
        }
        case 'c':
            out.Add(static_cast<char>(va_arg(va, int)));
            break;
        case '\0':
            // Stepping back lets the loop's own p++ land on the terminator again and stop, instead
            // of running past the end of the format.
            p--;  // a lone % at the end
            break;
        default:
            // Handles %% too. An unknown letter is printed without its percent sign and consumes
            // no argument.
            out.Add(*p);
            break;
        }
    }
    // Terminates after the text, or in the last byte when it was cut. The returned length is the
    // untruncated one, so a result of size or more tells the caller about the cut.
    if (size != 0) buffer[out.length < size ? out.length : size - 1] = '\0';
    return static_cast<int>(out.length);
}

int format(char* buffer, size_t size, const char* fmt, ...) {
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

int printOn(uint64_t desc, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int n = PrintVa(desc, fmt, va);
    va_end(va);
    return n;
}

int print(const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int n = PrintVa(TERM, fmt, va);
    va_end(va);
    return n;
}
