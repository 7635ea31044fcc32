// The formatting engine and its entry points. One engine writes every character
// through an output callback; the entry points only choose the callback.
#include "printf.h"
#include <stdint.h>
#include "console.h"

typedef void (*out_fct_type)(char character, void* buffer, size_t idx, size_t maxlen);

struct out_fct_wrap_type {
    void (*fct)(char character, void* arg);
    void* arg;
};

enum : unsigned int {
    FLAGS_ZEROPAD = 1u << 0,
    FLAGS_LEFT = 1u << 1,
    FLAGS_PLUS = 1u << 2,
    FLAGS_SPACE = 1u << 3,
    FLAGS_HASH = 1u << 4,
    FLAGS_UPPERCASE = 1u << 5,
    FLAGS_CHAR = 1u << 6,
    FLAGS_SHORT = 1u << 7,
    FLAGS_LONG = 1u << 8,
    FLAGS_LONG_LONG = 1u << 9,
    FLAGS_PRECISION = 1u << 10,
};

// Digits, padding, prefix and sign of one number never take more than this.
constexpr size_t NTOA_BUFFER_SIZE = 32;
constexpr size_t NO_LIMIT = ~static_cast<size_t>(0);
static const char NullMarker[] = "(null)";

// ---- Output callbacks: one per destination, called once per produced character ----------

static void _putchar(char character) {
    PutChar(character);
}

static void _out_buffer(char character, void* buffer, size_t idx, size_t maxlen) {
    if (idx < maxlen) static_cast<char*>(buffer)[idx] = character;
}

static void _out_null(char, void*, size_t, size_t) {}

// The terminal and a caller's function take text, not strings: the closing NUL is dropped.
static void _out_char(char character, void*, size_t, size_t) {
    if (character != '\0') _putchar(character);
}

static void _out_fct(char character, void* buffer, size_t, size_t) {
    if (character != '\0') {
        const out_fct_wrap_type* wrap = static_cast<const out_fct_wrap_type*>(buffer);
        wrap->fct(character, wrap->arg);
    }
}

// ---- Reading the format ----------------------------------------------------------------------

static unsigned int _strnlen_s(const char* str, size_t maxsize) {
    unsigned int n = 0;
    while (n < maxsize && str[n] != '\0') n++;
    return n;
}

static bool _is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

static unsigned int _atoi(const char** str) {
    unsigned int i = 0;
    while (_is_digit(**str)) i = i * 10u + static_cast<unsigned int>(*((*str)++) - '0');
    return i;
}

// One conversion specifier as read from the format.
struct FormatSpec {
    unsigned int flags;
    unsigned int width;
    unsigned int precision;
    char conversion;  // '\0' when the format ends inside the specifier
};

// Where the engine writes: the callback, its buffer, the next index and the limit.
struct FormatOut {
    out_fct_type out;
    char* buffer;
    size_t idx;
    size_t maxlen;
};

static void Emit(FormatOut* o, char character) {
    o->out(character, o->buffer, o->idx++, o->maxlen);
}

// Space padding of a text field of `len` characters to `width`.
static void EmitPadding(FormatOut* o, size_t len, unsigned int width) {
    for (size_t l = len; l < width; l++) Emit(o, ' ');
}

// The closing NUL goes at the end of the output, or in the last place the limit allows.
// With a limit of 0 that index is the largest size_t, which no buffer takes.
static void EmitTerminator(FormatOut* o) {
    o->out('\0', o->buffer, o->idx < o->maxlen ? o->idx : o->maxlen - 1, o->maxlen);
}

// ---- Numbers -----------------------------------------------------------------------------------

// A number's characters as a conversion builds them, least significant first: digits, then
// zero padding, prefix and sign, never more than NTOA_BUFFER_SIZE of them together.
struct NumberText {
    char chars[NTOA_BUFFER_SIZE];
    size_t len;
};

static bool HasRoom(const NumberText* text, size_t count) {
    return text->len + count <= NTOA_BUFFER_SIZE;
}

static void Append(NumberText* text, char c) {
    text->chars[text->len++] = c;
}

static char DigitChar(unsigned int digit, unsigned int flags) {
    if (digit < 10) return static_cast<char>('0' + digit);
    return static_cast<char>((flags & FLAGS_UPPERCASE ? 'A' : 'a') + digit - 10);
}

// Emits the text in reverse (most significant first), padded with spaces to the width.
static void _out_rev(FormatOut* o, const NumberText* text, const FormatSpec& spec) {
    const size_t start = o->idx;
    if (!(spec.flags & FLAGS_LEFT) && !(spec.flags & FLAGS_ZEROPAD)) EmitPadding(o, text->len, spec.width);
    for (size_t i = text->len; i > 0; i--) Emit(o, text->chars[i - 1]);
    if (spec.flags & FLAGS_LEFT) EmitPadding(o, o->idx - start, spec.width);
}

// Zeros up to the precision (a minimum digit count, left justified or not), then, for a
// right-justified zero-padded field, up to the width less the room a sign will take.
static void PadWithZeros(NumberText* text, bool negative, FormatSpec* spec) {
    while (text->len < spec->precision && HasRoom(text, 1)) Append(text, '0');
    if (spec->flags & FLAGS_LEFT) return;
    if (spec->width && (spec->flags & FLAGS_ZEROPAD) && (negative || (spec->flags & (FLAGS_PLUS | FLAGS_SPACE))))
        spec->width--;
    while ((spec->flags & FLAGS_ZEROPAD) && text->len < spec->width && HasRoom(text, 1)) Append(text, '0');
}

// The alternate-form prefix: 0x, 0X, 0b, or a leading 0 for octal.
static void AddPrefix(NumberText* text, unsigned int base, const FormatSpec& spec) {
    // Padding that exactly fills the field gives up room for the prefix.
    if (!(spec.flags & FLAGS_PRECISION) && text->len && (text->len == spec.precision || text->len == spec.width)) {
        text->len--;
        if (text->len && base == 16) text->len--;
    }
    // The prefix goes in whole or not at all: never a lone "x" or "b".
    if (!HasRoom(text, (base == 16 || base == 2) ? 2 : 1)) return;
    if (base == 16)
        Append(text, (spec.flags & FLAGS_UPPERCASE) ? 'X' : 'x');
    else if (base == 2)
        Append(text, 'b');
    Append(text, '0');
}

static void AddSign(NumberText* text, bool negative, unsigned int flags) {
    if (!HasRoom(text, 1)) return;
    if (negative)
        Append(text, '-');
    else if (flags & FLAGS_PLUS)
        Append(text, '+');
    else if (flags & FLAGS_SPACE)
        Append(text, ' ');
}

// Adds zero padding, the alternate-form prefix and the sign to the digits, and emits them.
static void _ntoa_format(FormatOut* o, NumberText* text, bool negative, unsigned int base, FormatSpec spec) {
    PadWithZeros(text, negative, &spec);
    if (spec.flags & FLAGS_HASH) AddPrefix(text, base, spec);
    AddSign(text, negative, spec.flags);
    _out_rev(o, text, spec);
}

// long and long long are both 64 bits wide, so one conversion serves both.
static void _ntoa_long_long(FormatOut* o, uint64_t value, bool negative, unsigned int base, FormatSpec spec) {
    NumberText text = {{}, 0};
    if (value == 0) spec.flags &= ~FLAGS_HASH;
    // With a precision, the value 0 produces no digit at all.
    if (!(spec.flags & FLAGS_PRECISION) || value != 0) {
        do {
            Append(&text, DigitChar(static_cast<unsigned int>(value % base), spec.flags));
            value /= base;
        } while (value != 0 && HasRoom(&text, 1));
    }
    _ntoa_format(o, &text, negative, base, spec);
}

static void _ntoa_long(FormatOut* o, uint64_t value, bool negative, unsigned int base, FormatSpec spec) {
    _ntoa_long_long(o, value, negative, base, spec);
}

static uint64_t Magnitude(int64_t value) {
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

static unsigned int ReadFlags(const char** format) {
    unsigned int flags = 0;
    for (;;) {
        switch (**format) {
        case '0': flags |= FLAGS_ZEROPAD; break;
        case '-': flags |= FLAGS_LEFT; break;
        case '+': flags |= FLAGS_PLUS; break;
        case ' ': flags |= FLAGS_SPACE; break;
        case '#': flags |= FLAGS_HASH; break;
        default: return flags;
        }
        (*format)++;
    }
}

static unsigned int ReadLength(const char** format) {
    const char* f = *format;
    unsigned int flags = 0;
    switch (*f) {
    case 'l':
        f++;
        flags = FLAGS_LONG;
        if (*f == 'l') {
            f++;
            flags = FLAGS_LONG | FLAGS_LONG_LONG;
        }
        break;
    case 'h':
        f++;
        flags = FLAGS_SHORT;
        if (*f == 'h') {
            f++;
            flags = FLAGS_CHAR;
        }
        break;
    case 't':
    case 'j':
    case 'z':
        f++;
        flags = FLAGS_LONG;
        break;
    default: break;
    }
    *format = f;
    return flags;
}

// A width or precision given as "*" comes from an int argument.
static int StarArgument(const char** format, va_list* va) {
    (*format)++;
    return va_arg(*va, int);
}

static void ReadWidth(const char** format, va_list* va, FormatSpec* spec) {
    if (_is_digit(**format)) {
        spec->width = _atoi(format);
    } else if (**format == '*') {
        int w = StarArgument(format, va);
        if (w < 0) {
            spec->flags |= FLAGS_LEFT;
            spec->width = 0u - static_cast<unsigned int>(w);
        } else {
            spec->width = static_cast<unsigned int>(w);
        }
    }
}

static void ReadPrecision(const char** format, va_list* va, FormatSpec* spec) {
    if (**format != '.') return;
    spec->flags |= FLAGS_PRECISION;
    (*format)++;
    if (_is_digit(**format)) {
        spec->precision = _atoi(format);
    } else if (**format == '*') {
        int p = StarArgument(format, va);
        spec->precision = p > 0 ? static_cast<unsigned int>(p) : 0u;
    }
}

// Reads flags, width, precision, length and the conversion byte after a "%". Stops at
// the format's NUL, never past it.
static FormatSpec ReadSpec(const char** format, va_list* va) {
    FormatSpec spec = {ReadFlags(format), 0, 0, '\0'};
    ReadWidth(format, va, &spec);
    ReadPrecision(format, va, &spec);
    spec.flags |= ReadLength(format);
    spec.conversion = **format;
    if (spec.conversion != '\0') (*format)++;
    return spec;
}

static int64_t SignedArgument(unsigned int flags, va_list* va) {
    if (flags & FLAGS_LONG_LONG) return va_arg(*va, long long);
    if (flags & FLAGS_LONG) return va_arg(*va, long);
    if (flags & FLAGS_CHAR) return static_cast<signed char>(va_arg(*va, int));
    if (flags & FLAGS_SHORT) return static_cast<short>(va_arg(*va, int));
    return va_arg(*va, int);
}

static uint64_t UnsignedArgument(unsigned int flags, va_list* va) {
    if (flags & FLAGS_LONG_LONG) return va_arg(*va, unsigned long long);
    if (flags & FLAGS_LONG) return va_arg(*va, unsigned long);
    if (flags & FLAGS_CHAR) return static_cast<unsigned char>(va_arg(*va, unsigned int));
    if (flags & FLAGS_SHORT) return static_cast<unsigned short>(va_arg(*va, unsigned int));
    return va_arg(*va, unsigned int);
}

// d, i, u, x, X, o and b.
static void FormatInteger(FormatOut* o, FormatSpec spec, va_list* va) {
    const char c = spec.conversion;
    unsigned int base = 10;
    if (c == 'x' || c == 'X')
        base = 16;
    else if (c == 'o')
        base = 8;
    else if (c == 'b')
        base = 2;
    else
        spec.flags &= ~FLAGS_HASH;
    if (c == 'X') spec.flags |= FLAGS_UPPERCASE;
    const bool isSigned = c == 'd' || c == 'i';
    if (!isSigned) spec.flags &= ~(FLAGS_PLUS | FLAGS_SPACE);
    if (spec.flags & FLAGS_PRECISION) spec.flags &= ~FLAGS_ZEROPAD;

    uint64_t magnitude;
    bool negative = false;
    if (isSigned) {
        int64_t value = SignedArgument(spec.flags, va);
        magnitude = Magnitude(value);
        negative = value < 0;
    } else {
        magnitude = UnsignedArgument(spec.flags, va);
    }
    _ntoa_long(o, magnitude, negative, base, spec);
}

static void FormatChar(FormatOut* o, FormatSpec spec, va_list* va) {
    if (!(spec.flags & FLAGS_LEFT)) EmitPadding(o, 1, spec.width);
    Emit(o, static_cast<char>(va_arg(*va, int)));
    if (spec.flags & FLAGS_LEFT) EmitPadding(o, 1, spec.width);
}

static void FormatString(FormatOut* o, FormatSpec spec, va_list* va) {
    const char* p = va_arg(*va, const char*);
    if (p == nullptr) p = NullMarker;
    const unsigned int len = _strnlen_s(p, (spec.flags & FLAGS_PRECISION) ? spec.precision : NO_LIMIT);
    if (!(spec.flags & FLAGS_LEFT)) EmitPadding(o, len, spec.width);
    for (unsigned int i = 0; i < len; i++) Emit(o, p[i]);
    if (spec.flags & FLAGS_LEFT) EmitPadding(o, len, spec.width);
}

// A pointer is always 16 upper-case hexadecimal digits, whatever the specifier says.
static void FormatPointer(FormatOut* o, FormatSpec spec, va_list* va) {
    uint64_t value = reinterpret_cast<uintptr_t>(va_arg(*va, void*));
    spec.width = 2 * sizeof(void*);
    spec.flags |= FLAGS_ZEROPAD | FLAGS_UPPERCASE;
    _ntoa_long(o, value, false, 16, spec);
}

static void FormatConversion(FormatOut* o, FormatSpec spec, va_list* va) {
    switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b': FormatInteger(o, spec, va); break;
    case 'c': FormatChar(o, spec, va); break;
    case 's': FormatString(o, spec, va); break;
    case 'p': FormatPointer(o, spec, va); break;
    case '%': Emit(o, '%'); break;
    // Unknown conversions (floating point included) print as themselves.
    default: Emit(o, spec.conversion); break;
    }
}

static int _vsnprintf(out_fct_type out, char* buffer, const size_t maxlen, const char* format, va_list va) {
    FormatOut o = {buffer == nullptr ? _out_null : out, buffer, 0, maxlen};
    va_list args;
    va_copy(args, va);
    while (*format != '\0') {
        if (*format != '%') {
            Emit(&o, *format++);
            continue;
        }
        format++;
        FormatSpec spec = ReadSpec(&format, &args);
        if (spec.conversion == '\0') break;  // the format ends inside a specifier: it produces nothing
        FormatConversion(&o, spec, &args);
    }
    va_end(args);
    EmitTerminator(&o);
    return static_cast<int>(o.idx);
}

int printf_(const char* format, ...) {
    va_list va;
    va_start(va, format);
    char dummy[1];
    const int ret = _vsnprintf(_out_char, dummy, NO_LIMIT, format, va);
    va_end(va);
    return ret;
}

int vprintf_(const char* format, va_list va) {
    char dummy[1];
    return _vsnprintf(_out_char, dummy, NO_LIMIT, format, va);
}

int sprintf_(char* buffer, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int ret = _vsnprintf(_out_buffer, buffer, NO_LIMIT, format, va);
    va_end(va);
    return ret;
}

int snprintf_(char* buffer, size_t count, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int ret = _vsnprintf(_out_buffer, buffer, count, format, va);
    va_end(va);
    return ret;
}

int vsnprintf_(char* buffer, size_t count, const char* format, va_list va) {
    return _vsnprintf(_out_buffer, buffer, count, format, va);
}

int fctprintf(void (*out)(char character, void* arg), void* arg, const char* format, ...) {
    va_list va;
    va_start(va, format);
    out_fct_wrap_type wrap = {out, arg};
    const int ret = _vsnprintf(_out_fct, reinterpret_cast<char*>(&wrap), NO_LIMIT, format, va);
    va_end(va);
    return ret;
}
