// The formatting engine through its buffer, terminal and callback entry points.
#include <gtest/gtest.h>
#include <stdint.h>
#include <memory>
#include <string>
#include "fakes/fake_console.h"
#include "printf.h"

namespace {

// Formats into a roomy buffer and checks that the result counts what was stored.
std::string Fmt(const char* format, ...) {
    // Outputs passed here must stay under 256 characters and hold no NUL. vsnprintf_ returns the
    // full length even when it truncates, while the std::string stops at the first NUL, so either
    // case fails the count check below. Tests of truncation and of %c with 0 call the entry points
    // directly.
    char buffer[256];
    va_list va;
    va_start(va, format);
    int n = vsnprintf_(buffer, sizeof buffer, format, va);
    va_end(va);
    EXPECT_EQ(static_cast<size_t>(n), std::string(buffer).size()) << format;
    return buffer;
}

TEST(Printf, Integers) {
    EXPECT_EQ(Fmt("%lu", 18446744073709551615ul), "18446744073709551615");
    // The magnitude of INT64_MIN does not fit in int64_t, so this fails if the engine takes it by
    // a plain signed negation.
    EXPECT_EQ(Fmt("%ld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Fmt("%lld %lli", INT64_MIN, -1ll), "-9223372036854775808 -1");
    EXPECT_EQ(Fmt("%d %i", INT32_MIN, 0), "-2147483648 0");
    EXPECT_EQ(Fmt("%u", 0u), "0");
    EXPECT_EQ(Fmt("%u", -1), "4294967295");
    // The length modifier narrows the promoted int before printing: 300 - 256 = 44, 70000 - 65536
    // = 4464, and -1 becomes 255 or 65535.
    EXPECT_EQ(Fmt("%hhd %hhu %hd %hu", 300, -1, 70000, -1), "44 255 4464 65535");
    EXPECT_EQ(Fmt("%hhd", 200), "-56");
    EXPECT_EQ(Fmt("%zu %td %ju", static_cast<size_t>(1) << 40, static_cast<ptrdiff_t>(-5), UINT64_MAX),
              "1099511627776 -5 18446744073709551615");
    EXPECT_EQ(Fmt("%x %X %o %b", 0xBEEFu, 0xBEEFu, 8u, 5u), "beef BEEF 10 101");
    EXPECT_EQ(Fmt("%lX", 0xBEEFul), "BEEF");
    EXPECT_EQ(Fmt("%lx", 0xFFFF800000000000ul), "ffff800000000000");
}

TEST(Printf, WidthFlagsAndPrecision) {
    EXPECT_EQ(Fmt("%5d|%-5d|", 42, 42), "   42|42   |");
    EXPECT_EQ(Fmt("%05d", -42), "-0042");
    EXPECT_EQ(Fmt("%+d %+d", 5, -5), "+5 -5");
    EXPECT_EQ(Fmt("% d", 5), " 5");
    // The space flag uses one of the five columns, which leaves four for the zero-padded digits.
    EXPECT_EQ(Fmt("% 05d", 42), " 0042");
    EXPECT_EQ(Fmt("%+u % x", 5u, 5u), "5 5");  // sign flags only for d and i
    // A negative width from an argument means left-justified in its absolute value, so -4 acts
    // like %-4d.
    EXPECT_EQ(Fmt("%*d|", -4, 7), "7   |");
    EXPECT_EQ(Fmt("%*d|", 4, 7), "   7|");
    // Precision counts digits alone; the minus sign comes on top of the three.
    EXPECT_EQ(Fmt("%.3d %.3d", 7, -7), "007 -007");
    EXPECT_EQ(Fmt("%08.3d", 42), "     042");  // a precision turns zero padding off
    EXPECT_EQ(Fmt("%-5.3d|", 7), "007  |");
    EXPECT_EQ(Fmt("%.*d|%.*d", 2, 5, -1, 0), "05|");
    // Value 0 with precision 0 has no digits at all, yet the width still pads, hence three spaces
    // in the middle field.
    EXPECT_EQ(Fmt("%.0d|%3.0d|%.d", 0, 0, 0), "|   |");
    EXPECT_EQ(Fmt("%-08d|", 3), "3       |");
}

TEST(Printf, AlternateForm) {
    EXPECT_EQ(Fmt("%#x %#X %#o %#b", 255u, 255u, 8u, 5u), "0xff 0XFF 010 0b101");
    EXPECT_EQ(Fmt("%#x %#o", 0u, 0u), "0 0");
    EXPECT_EQ(Fmt("%#8x|%-#8x|", 255u, 255u), "    0xff|0xff    |");
    EXPECT_EQ(Fmt("%#06x", 255u), "0x00ff");  // the prefix takes room from the padding
    EXPECT_EQ(Fmt("%#05o", 8u), "00010");
    EXPECT_EQ(Fmt("%#d", 5), "5");
}

TEST(Printf, PointersCharactersStrings) {
    EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0xFFFF800000000000ul)), "FFFF800000000000");
    EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0x1000)), "0000000000001000");
    // Pointers take 16 upper-case digits without a prefix, and a smaller width does not shorten
    // them.
    EXPECT_EQ(Fmt("%3p", reinterpret_cast<void*>(0x1)), "0000000000000001");
    EXPECT_EQ(Fmt("%c%3c|%-3c|", 'a', 'b', 'c'), "a  b|c  |");
    EXPECT_EQ(Fmt("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |");
    // The precision cuts the string first and the width pads what is left: "hello" becomes "he",
    // then four spaces fill six columns.
    EXPECT_EQ(Fmt("%.0s|%.*s|%6.2s|", "abc", 1, "xyz", "hello"), "|x|    he|");
    EXPECT_EQ(Fmt("%s|%.2s", static_cast<char*>(nullptr), static_cast<char*>(nullptr)), "(null)|(n");
}

TEST(Printf, UnknownConversionsPrintThemselvesAndConsumeNothing) {
    // If %f took an argument, the 7 would be gone before %d reads it.
    EXPECT_EQ(Fmt("%f %d", 7), "f 7");
    // Flags, width and precision before an unknown letter are parsed and dropped. %n counts as
    // unknown too, so it stores nothing through a pointer.
    EXPECT_EQ(Fmt("%%|%5%|%-08.3q|%n", 1), "%|%|q|n");
}

// Flags, width and precision together, where padding, prefix and sign compete for room.
TEST(Printf, FlagsWidthAndPrecisionTogether) {
    struct Case {
        const char* format;
        int value;
        const char* output;
    };
    const Case cases[] = {
        {"%#08x", 255, "0x0000ff"}, {"%#8.4x", 255, "  0x00ff"}, {"%-#8o|", 8, "010     |"},
        {"%+08d", -42, "-0000042"}, {"% 08.3d", 42, "     042"}, {"%#010b", 5, "0b000000101"},
        {"%#.0x", 0, ""},           {"%#5.0o", 0, "     "},      {"%-+6d|", 7, "+7    |"},
        {"%#X", 0xBEEF, "0XBEEF"},  {"%#3x", 255, "0xff"},       {"%.5u", 42, "00042"},
    };
    for (const Case& c : cases) EXPECT_EQ(Fmt(c.format, c.value), c.output) << c.format;
    EXPECT_EQ(Fmt("%#016lx", -1l), "0xffffffffffffff");  // the prefix takes two digits' room
    EXPECT_EQ(Fmt("%08p", reinterpret_cast<void*>(0x10)), "0000000000000010");
}

// Zeros, digits, sign and prefix share the 32 characters; padding with spaces is added outside
// them.
TEST(Printf, NumberFieldIsCutAtThirtyTwoCharacters) {
    EXPECT_EQ(Fmt("%040d", 1), std::string(31, '0') + "1");
    EXPECT_EQ(Fmt("%.40d", 1), std::string(31, '0') + "1");
    EXPECT_EQ(Fmt("%+040d", 5), std::string(31, '0') + "5");      // no room for the sign
    EXPECT_EQ(Fmt("%#040x", 255u), std::string(30, '0') + "ff");  // nor the prefix
    EXPECT_EQ(Fmt("%40d", 1), std::string(39, ' ') + "1");        // spaces are not cut
    EXPECT_EQ(Fmt("%-40d|", 1), "1" + std::string(39, ' ') + "|");
    EXPECT_EQ(Fmt("%#b", 0xFFFFFFFFu), std::string(32, '1'));  // 32 digits leave no room
    EXPECT_EQ(Fmt("%#b", 0x7FFFFFFFu), std::string(31, '1'));  // a prefix goes in whole or not
    EXPECT_EQ(Fmt("%#b", 0x3FFFFFFFu), "0b" + std::string(30, '1'));
    EXPECT_EQ(Fmt("%#o", 0x80000000u), "020000000000");
}

// A copy of the format in a block of exactly its size: reading past the NUL trips
// the address sanitizer.
std::unique_ptr<char[]> Exact(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    // std::string::copy adds no terminator, so the next line writes it into the extra byte.
    s.copy(p.get(), s.size());
    p[s.size()] = '\0';
    return p;
}

TEST(Printf, FormatEndingInsideSpecifierStopsAtNul) {
    // Each format ends at a different parsing stage: after the percent sign, a flag, the width,
    // the precision or a length modifier.
    for (const char* format : {"ab%", "ab%-", "ab%08", "ab%*", "ab%.", "ab%.*", "ab%5.2l", "ab%ll", "ab%hh"}) {
        std::unique_ptr<char[]> f = Exact(format);
        char buffer[16];
        // The 3 and 4 are there for the formats with a star. The unfinished specifier prints
        // nothing, so only "ab" counts.
        EXPECT_EQ(snprintf_(buffer, sizeof buffer, f.get(), 3, 4), 2) << format;
        EXPECT_EQ(std::string(buffer), "ab") << format;
    }
}

TEST(Snprintf, TruncatesAndReportsFullLength) {
    char buffer[8] = "xxxxxxx";
    // Size 4 stores three characters and the NUL, but the result is the 5 that "hello" needs.
    EXPECT_EQ(snprintf_(buffer, 4, "%s", "hello"), 5);
    EXPECT_EQ(std::string(buffer), "hel");
    EXPECT_EQ(buffer[4], 'x');

    char untouched[4] = {'q', 'q', 'q', 'q'};
    // Size 0 writes nothing, not even a NUL; size 1 below writes the NUL alone.
    EXPECT_EQ(snprintf_(untouched, 0, "hello"), 5);
    EXPECT_EQ(std::string(untouched, 4), "qqqq");
    EXPECT_EQ(snprintf_(untouched, 1, "hello"), 5);
    EXPECT_EQ(untouched[0], '\0');
    EXPECT_EQ(untouched[1], 'q');

    // A null buffer only measures, whatever size is given: "123-abc" is 7.
    EXPECT_EQ(snprintf_(nullptr, 100, "%d-%s", 123, "abc"), 7);
    EXPECT_EQ(snprintf_(buffer, 6, "hello"), 5);
    EXPECT_EQ(std::string(buffer), "hello");
}

TEST(Sprintf, WritesWholeOutputAndNul) {
    char buffer[32];
    // sprintf_ is given no size, so the caller must provide the room: 26 characters and the NUL
    // fit in 32.
    EXPECT_EQ(sprintf_(buffer, "Unknown syscall number (%u)", 9u), 26);
    EXPECT_EQ(std::string(buffer), "Unknown syscall number (9)");
}

TEST(PrintfToTerminal, GoesThroughPutCharAndDropsNul) {
    // The fake's byte log is global and keeps earlier output until cleared.
    FakeConsole_PutCharBytes.clear();
    EXPECT_EQ(printf_("a%cb%d\n", 0, -3), 6);  // the NUL counts
    EXPECT_EQ(FakeConsole_PutCharBytes, std::string("ab-3\n"));
}

int CallVprintf(const char* format, ...) {
    va_list va;
    va_start(va, format);
    int n = vprintf_(format, va);
    va_end(va);
    return n;
}

TEST(PrintfToTerminal, VprintfTakesArgumentList) {
    FakeConsole_PutCharBytes.clear();
    EXPECT_EQ(CallVprintf("0x%lX %s", 0xABCul, "ok"), 8);
    EXPECT_EQ(FakeConsole_PutCharBytes, "0xABC ok");
}

// The argument comes through as an untyped pointer, so the caller must pass a std::string for this
// cast to hold.
void Collect(char c, void* arg) {
    *static_cast<std::string*>(arg) += c;
}

TEST(Fctprintf, CallsFunctionPerCharacterWithItsArgument) {
    std::string out;
    // Six characters and the NUL make 7. Appending a NUL would lengthen the string, so the
    // comparison below shows the callback never received it.
    EXPECT_EQ(fctprintf(Collect, &out, "[%4s]%c", "ab", 0), 7);
    EXPECT_EQ(out, "[  ab]");
}

}  // namespace
