// Which physical memory counts as free RAM, and which pages fill the page stack.
#include <gtest/gtest.h>
#include <vector>
#include "mem/physmap.h"

namespace {

using Map = std::vector<limine_memmap_entry>;

const Map kMap = {
    {0x0, 0x9F000, 0},             // usable low memory
    {0x9F000, 0x61000, 1},         // reserved (EBDA, ROMs)
    {0x100000, 0x100000, 0},       // usable
    {0x200000, 0x100000, 5},       // bootloader reclaimable, adjacent
    {0x300000, 0x10000, 6},        // kernel and modules
    {0x310000, 0xF0000, 0},        // usable
    {0x500000, 0x8000, 2},         // ACPI reclaimable, after a gap
    {0x508000, 0x8000, 0},         // usable
};

TEST(PhysMap, FreeRamSpansAdjacentEntriesOnly) {
    struct { uint64_t base, end; bool free; } cases[] = {
        {0x100000, 0x300000, true},   // usable then reclaimable
        {0x1000, 0x2000, true},
        {0x2FF000, 0x301000, false},  // reaches into the kernel
        {0x3F0000, 0x410000, false},  // runs into a gap
        {0x9E000, 0xA0000, false},    // reaches into reserved memory
        {0x508000, 0x510000, true},
    };
    for (auto c : cases)
        EXPECT_EQ(Mem_IsFreeRam(kMap.data(), kMap.size(), {c.base, c.end}), c.free) << std::hex << c.base;
}

TEST(PhysMap, FreeTotalCountsUsableAndReclaimable) {
    EXPECT_EQ(Mem_FreeTotal(kMap.data(), kMap.size()), 0x9F000u + 0x100000 + 0x100000 + 0xF0000 + 0x8000);
}

TEST(PhysMap, FillIsAscendingAndSkipsEverythingInUse) {
    Mem_Range excluded[] = {{0, 0x100000}, {0x180800, 0x181001}, {0x390000, 0x3A0000}};
    std::vector<uint64_t> stack(2000, 0);
    uint64_t n = Mem_FillPageStack(stack.data(), stack.size(), kMap.data(), kMap.size(), excluded, 3);
    stack.resize(n);
    EXPECT_EQ(stack.front(), 0x100000u);
    for (size_t i = 1; i < n; i++) ASSERT_LT(stack[i - 1], stack[i]);
    auto has = [&](uint64_t p) { return std::find(stack.begin(), stack.end(), p) != stack.end(); };
    EXPECT_FALSE(has(0x180000));  // touched by an unaligned exclusion
    EXPECT_FALSE(has(0x181000));
    EXPECT_TRUE(has(0x17F000));
    EXPECT_TRUE(has(0x182000));
    EXPECT_TRUE(has(0x2FF000));
    EXPECT_FALSE(has(0x300000));
    EXPECT_FALSE(has(0x395000));
    EXPECT_TRUE(has(0x3A0000));
    EXPECT_TRUE(has(0x50F000));
    uint64_t expected = (0x200000 + 0xF0000 + 0x8000) / 0x1000 - 2 - 16;
    EXPECT_EQ(n, expected);
}

TEST(PhysMap, FillStopsAtCapacityAndHandlesUnsortedPartialEntries) {
    Map map = {
        {0x800800, 0x3000, 0},  // unaligned: only the page at 0x801000 is whole
        {0x400000, 0x2000, 0},
        {0x401000, 0x1000, 1},  // a reserved entry overlapping a usable one
    };
    std::vector<uint64_t> stack(8, 0);
    uint64_t n = Mem_FillPageStack(stack.data(), stack.size(), map.data(), map.size(), nullptr, 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(stack[0], 0x400000u);
    EXPECT_EQ(stack[1], 0x801000u);
    EXPECT_EQ(stack[2], 0x802000u);
    EXPECT_EQ(Mem_FillPageStack(stack.data(), 2, map.data(), map.size(), nullptr, 0), 2u);
}

}  // namespace

namespace {

TEST(PhysMap, FixedRegionsMustBeFreeAndUnclaimed) {
    Mem_Holder holders[] = {{{0x150000, 0x151000}, "overlaps a boot module"},
                            {{0x3F0000, 0x3F8000}, "overlaps the framebuffer"}};
    struct { uint64_t base, end; const char* why; } cases[] = {
        {0x100000, 0x140000, nullptr},
        {0x200000, 0x2C0000, nullptr},              // bootloader reclaimable is free once set-up runs
        {0x140000, 0x160000, "overlaps a boot module"},
        {0x3E0000, 0x3F0000, nullptr},
        {0x3E0000, 0x3F0001, "overlaps the framebuffer"},
        {0x2F0000, 0x310000, "not free RAM"},        // reaches into the kernel's entry
        {0x20000000, 0x20200000, "not free RAM"},    // past the end of RAM
    };
    for (auto c : cases) {
        const char* why = Mem_FixedRegionConflict(kMap.data(), kMap.size(), {c.base, c.end}, holders, 2);
        if (c.why == nullptr) {
            EXPECT_EQ(why, nullptr) << std::hex << c.base;
        } else {
            ASSERT_NE(why, nullptr) << std::hex << c.base;
            EXPECT_STREQ(why, c.why) << std::hex << c.base;
        }
    }
}

}  // namespace
