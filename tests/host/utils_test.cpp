// String and memory primitives, and Log's tags and output order.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "fakes/fake_console.h"
#include "fakes/fake_serial.h"
#include "serial.h"
#include "utils.h"

namespace {

TEST(Strlen, CountsBytesBeforeNul) {
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    // The literal holds five characters, but the count stops at the embedded NUL.
    EXPECT_EQ(strlen("ab\0cd"), 2u);
}

// The exact difference of the first unequal bytes is expected, not just its sign, with bytes taken
// as signed. "ab" against "abc" compares NUL with 'c', 0 - 99 = -99; "az" against "ab" gives 122 -
// 98 = 24.
TEST(Strcmp, ReturnsSignedByteDifference) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"abc", "abc", 0},    {"", "", 0},      {"abc", "abd", -1},
        {"b", "", 98},        {"", "b", -98},   {"\xE9", "a", -23 - 97},  // 0xE9 counts as -23: orders before ASCII
        {"x\x80", "x", -128},                                             // and before NUL
        {"ab", "abc", -99},   {"az", "ab", 24},
    };
    for (const Case& c : cases) EXPECT_EQ(strcmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Strcpy, CopiesThroughNulAndNoFurther) {
    // The filler shows any store past the terminator: "abcd" takes indexes 0 to 4, so index 5 must
    // keep its 'x'.
    char dest[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    strcpy(dest, "");
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[1], 'x');
    strcpy(dest, "abcd");
    EXPECT_EQ(std::string(dest), "abcd");
    EXPECT_EQ(dest[5], 'x');
}

// 0x80 against 0x7F tells the two readings apart: unsigned it is the larger and gives 1, signed it
// would be -128 and give -1. With n = 0 the result is 0 although the bytes differ.
TEST(Memcmp, ResultIsExactlyMinusOneZeroOrOneByUnsignedBytes) {
    struct Case {
        std::vector<uint8_t> a, b;
        size_t n;
        int expected;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 3, 0}, {{1}, {2}, 0, 0},       {{0x01}, {0xFF}, 1, -1},
        {{0xFF}, {0x01}, 1, 1},       {{0x80}, {0x7F}, 1, 1}, {{0, 0}, {0, 0xFF}, 1, 0},  // difference past n
    };
    for (const Case& c : cases) EXPECT_EQ(memcmp(c.a.data(), c.b.data(), c.n), c.expected);
}

TEST(Memcmp, FindsFirstDifferenceAtAnyPositionAndAlignment) {
    // Offsets 0 to 7 cover each alignment within an 8-byte word, and lengths up to 40 cover
    // several words with and without a tail.
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t n = 1; n <= 40; n++) {
            for (size_t at = 0; at < n; at++) {
                std::vector<uint8_t> a(offset + n, 0x5A), b(offset + n, 0x5A);
                a[offset + at] = 0x10;
                b[offset + at] = 0xF0;
                // Only the first difference may decide. On a little-endian machine, comparing
                // whole words as integers would give the last byte the most weight and answer 1
                // here instead of -1. The condition keeps this byte from overwriting the first
                // difference.
                if (at + 1 < n) a[offset + n - 1] = 0xFF;  // a later, opposite difference
                ASSERT_EQ(memcmp(a.data() + offset, b.data() + offset, n), -1) << offset << " " << n << " " << at;
                ASSERT_EQ(memcmp(b.data() + offset, a.data() + offset, n), 1);
            }
        }
    }
}

// Since 7 is odd, the values repeat only after 256 bytes, so in the shorter buffers used here a
// byte copied from the wrong place shows up. The sequence starts 1, 8, 15.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

TEST(Memcpy, CopiesExactlyNBytesAtAnyAlignment) {
    for (size_t srcOff = 0; srcOff < 8; srcOff++) {
        for (size_t dstOff = 0; dstOff < 8; dstOff++) {
            // The lengths sit just below, at and just above multiples of 8, where a word-wise copy
            // changes over to its tail. The 16 spare bytes leave at least 9 guard bytes after the
            // copied range, as the offset is at most 7.
            for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63}) {
                std::vector<uint8_t> src = Pattern(n + 16);
                std::vector<uint8_t> dst(n + 16, 0xEE);
                void* r = memcpy(dst.data() + dstOff, src.data() + srcOff, n);
                ASSERT_EQ(r, dst.data() + dstOff);
                for (size_t i = 0; i < dst.size(); i++) {
                    bool inside = i >= dstOff && i < dstOff + n;
                    ASSERT_EQ(dst[i], inside ? src[srcOff + i - dstOff] : 0xEE)
                        << srcOff << " " << dstOff << " " << n << " " << i;
                }
            }
        }
    }
}

TEST(Memmove, HandlesEveryOverlapLikeACopyThroughATemporary) {
    for (int shift : {-17, -9, -8, -7, -1, 1, 7, 8, 9, 17}) {
        for (size_t base = 0; base < 8; base++) {
            for (size_t n : {1, 4, 7, 8, 9, 16, 33, 100}) {
                std::vector<uint8_t> buf = Pattern(160);
                size_t src = 20 + base;
                // A negative shift puts the destination below the source. The sum wraps in
                // unsigned arithmetic to the right index: 20 - 17 = 3. The highest end is 27 + 17
                // + 100 = 144, so all moves stay inside the 160 bytes.
                size_t dst = src + shift;
                std::vector<uint8_t> expected = buf;
                // The source is copied out before the expected buffer is changed, so overlap
                // cannot affect the expected result. Comparing whole buffers below also catches
                // stores outside the destination.
                std::vector<uint8_t> moved(buf.begin() + src, buf.begin() + src + n);
                std::copy(moved.begin(), moved.end(), expected.begin() + dst);
                void* r = memmove(buf.data() + dst, buf.data() + src, n);
                ASSERT_EQ(r, buf.data() + dst);
                ASSERT_EQ(buf, expected) << "shift " << shift << " base " << base << " n " << n;
            }
        }
    }
}

TEST(Memmove, ShiftsFourBytesWithoutSmearing) {
    uint8_t up[6] = {1, 2, 3, 4, 5, 6};
    // The destination is above the source, so the copy has to run from the end; a forward byte
    // copy would spread the first value and give 1, 1, 1, 1, 1, 6.
    memmove(up + 1, up, 4);
    EXPECT_EQ(std::vector<uint8_t>(up, up + 6), (std::vector<uint8_t>{1, 1, 2, 3, 4, 6}));
    uint8_t down[6] = {1, 2, 3, 4, 5, 6};
    // Here the copy has to run forward; from the end it would give 5, 5, 5, 5, 5, 6.
    memmove(down, down + 1, 4);
    EXPECT_EQ(std::vector<uint8_t>(down, down + 6), (std::vector<uint8_t>{2, 3, 4, 5, 5, 6}));
}

// A read-only page faults on any store, so these calls must write nothing at all.
TEST(Memmove, WritesNothingForSameAddressOrZeroLength) {
    // Protection applies to whole pages, so the buffer is mapped on its own and not taken from the
    // heap.
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(mprotect(p, page, PROT_READ), 0);
    uint8_t* b = static_cast<uint8_t*>(p);
    // Storing back the very same bytes would still fault, and the fault would kill the test
    // program rather than fail one check.
    EXPECT_EQ(memmove(b, b, page), b);
    EXPECT_EQ(memmove(b + 8, b, 0), b + 8);
    EXPECT_EQ(memcpy(b, b + 8, 0), b);
    EXPECT_EQ(memset(b, 1, 0), b);
    munmap(p, page);
}

TEST(Memset, StoresLowByteOfValueInExactlyNBytes) {
    for (size_t off = 0; off < 8; off++) {
        for (size_t n : {0, 1, 7, 8, 9, 31, 64}) {
            std::vector<uint8_t> buf(n + 16, 0xEE);
            // Only 0xFF, the low byte of 0x1FF, may be stored. A fill that spreads the value over
            // a word without masking it first would carry into the next byte: 0x1FF + 0x1FF00 =
            // 0x200FF, whose second byte is 0.
            void* r = memset(buf.data() + off, 0x1FF, n);
            ASSERT_EQ(r, buf.data() + off);
            for (size_t i = 0; i < buf.size(); i++)
                ASSERT_EQ(buf[i], (i >= off && i < off + n) ? 0xFF : 0xEE) << off << " " << n << " " << i;
        }
    }
}

// The fakes collect output in globals, so what an earlier test logged has to be cleared first.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeConsole_PutStrCalls.clear();
        FakeSerial_Line.clear();
        Serial_OK = true;
    }
};

TEST_F(LogTest, WritesTagMessageNewlineToConsoleAndSerial) {
    struct Case {
        uint8_t level;
        const char* tag;
    };
    // Levels beyond the named ones get an uncoloured "[?]" tag; 5, 9 and 255, the largest value
    // the type holds, stand for that range.
    const Case cases[] = {
        {LOG_SUCCESS, "\033[0;32m[Success]\033[0m: "},
        {LOG_INFO, "\033[0;34m[Info]\033[0m: "},
        {LOG_WARNING, "\033[0;33m[Warning]\033[0m: "},
        {LOG_ERROR, "\033[0;31m[Error]\033[0m: "},
        {LOG_CRITICAL, "\033[0;37m\033[0;41m[Critical]\033[0m: "},
        {5, "[?]: "},
        {9, "[?]: "},
        {255, "[?]: "},
    };
    for (const Case& c : cases) {
        // The framework runs this once per test, so the loop calls it again to keep one level's
        // output out of the next one's comparison.
        SetUp();
        Log(c.level, "Starting Nimb");
        // The console check fixes the split into three calls and their order, while the serial
        // check sees only the joined text.
        EXPECT_EQ(FakeConsole_PutStrCalls, (std::vector<std::string>{c.tag, "Starting Nimb", "\n"}));
        EXPECT_EQ(FakeSerial_Line, std::string(c.tag) + "Starting Nimb\n");
    }
}

TEST_F(LogTest, EmptyMessageStillEndsTheLine) {
    Log(LOG_ERROR, "");
    // The empty message still makes a console call of its own between the tag and the newline.
    EXPECT_EQ(FakeConsole_PutStrCalls, (std::vector<std::string>{"\033[0;31m[Error]\033[0m: ", "", "\n"}));
    EXPECT_EQ(FakeSerial_Line, "\033[0;31m[Error]\033[0m: \n");
}

}  // namespace
