// Which physical memory counts as free RAM, and which pages fill the page stack.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "mem/physmap.h"

namespace {

using Map = std::vector<limine_memmap_entry>;

Mem_RegionTable Regions(std::initializer_list<Mem_Range> ranges) {
    Mem_RegionTable t = {};
    for (Mem_Range r : ranges) t.regions[t.count++] = {"region", "overlaps a region", r};
    return t;
}

const Map kMap = {
    {0x0, 0x9F000, 0},        // usable low memory
    {0x9F000, 0x61000, 1},    // reserved (EBDA, ROMs)
    {0x100000, 0x100000, 0},  // usable
    {0x200000, 0x100000, 5},  // bootloader reclaimable, adjacent
    {0x300000, 0x10000, 6},   // kernel and modules
    {0x310000, 0xF0000, 0},   // usable
    {0x500000, 0x8000, 2},    // ACPI reclaimable, after a gap
    {0x508000, 0x8000, 0},    // usable
};

TEST(PhysMap, FreeRamSpansAdjacentEntriesOnly) {
    struct {
        uint64_t base, end;
        bool free;
    } cases[] = {
        {0x100000, 0x300000, true},                                // usable then reclaimable
        {0x1000, 0x2000, true},      {0x2FF000, 0x301000, false},  // reaches into the kernel
        {0x3F0000, 0x410000, false},                               // runs into a gap
        {0x9E000, 0xA0000, false},                                 // reaches into reserved memory
        {0x508000, 0x510000, true},
    };
    for (auto c : cases)
        EXPECT_EQ(Mem_IsFreeRam(kMap.data(), kMap.size(), {c.base, c.end}), c.free) << std::hex << c.base;
}

TEST(PhysMap, FreeTotalCountsUsableAndReclaimable) {
    EXPECT_EQ(Mem_FreeTotal(kMap.data(), kMap.size()), 0x9F000u + 0x100000 + 0x100000 + 0xF0000 + 0x8000);
}

// Usable pages come first, ascending, and the loader's reclaimable pages after them.
TEST(PhysMap, FillIsAscendingPerKindAndSkipsEverythingInUse) {
    Mem_RegionTable excluded = Regions({{0, 0x100000}, {0x180800, 0x181001}, {0x390000, 0x3A0000}});
    std::vector<uint64_t> stack(2000, 0);
    uint64_t n = Mem_FillPageStack(stack.data(), stack.size(), kMap.data(), kMap.size(), excluded);
    stack.resize(n);
    const uint64_t reclaimable = 0x100;  // the pages of 0x200000-0x300000
    ASSERT_GT(n, reclaimable);
    EXPECT_EQ(stack.front(), 0x100000u);
    EXPECT_EQ(stack[n - reclaimable - 1], 0x50F000u);  // the last usable page
    EXPECT_EQ(stack[n - reclaimable], 0x200000u);
    EXPECT_EQ(stack.back(), 0x2FF000u);
    for (size_t i = 1; i < n; i++) {
        if (i == n - reclaimable) continue;
        ASSERT_LT(stack[i - 1], stack[i]) << i;
    }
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
    uint64_t n = Mem_FillPageStack(stack.data(), stack.size(), map.data(), map.size(), Regions({}));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(stack[0], 0x400000u);
    EXPECT_EQ(stack[1], 0x801000u);
    EXPECT_EQ(stack[2], 0x802000u);
    EXPECT_EQ(Mem_FillPageStack(stack.data(), 2, map.data(), map.size(), Regions({})), 2u);
}

}  // namespace

namespace {

// A region is checked against every other row of the table, never against its own.
TEST(PhysMap, FixedRegionsMustBeFreeAndUnclaimed) {
    Mem_RegionTable t = {};
    t.regions[t.count++] = {"boot module", "overlaps a boot module", {0x150000, 0x151000}};
    t.regions[t.count++] = {"framebuffer", "overlaps the framebuffer", {0x3F0000, 0x3F8000}};
    t.regions[t.count++] = {"page stack", "overlaps the page stack", {0x100000, 0x140000}};
    struct {
        uint64_t base, end;
        const char* why;
    } cases[] = {
        {0x100000, 0x140000, nullptr},  // its own row does not count
        {0x13F000, 0x141000, nullptr},
        {0x200000, 0x2C0000, nullptr},  // bootloader reclaimable is free once set-up runs
        {0x140000, 0x160000, "overlaps a boot module"},
        {0x3E0000, 0x3F0000, nullptr},
        {0x3E0000, 0x3F0001, "overlaps the framebuffer"},
        {0x2F0000, 0x310000, "not free RAM"},      // reaches into the kernel's entry
        {0x20000000, 0x20200000, "not free RAM"},  // past the end of RAM
    };
    for (auto c : cases) {
        const char* why = Mem_RegionConflict(kMap.data(), kMap.size(), t, {c.base, c.end}, 2);
        if (c.why == nullptr) {
            EXPECT_EQ(why, nullptr) << std::hex << c.base;
        } else {
            ASSERT_NE(why, nullptr) << std::hex << c.base;
            EXPECT_STREQ(why, c.why) << std::hex << c.base;
        }
    }
    EXPECT_STREQ(Mem_RegionConflict(kMap.data(), kMap.size(), t, {0x100000, 0x101000}, t.count),
                 "overlaps the page stack");
}

// RAM as a real loader leaves it at 512 MiB: the kernel a few pages above a 2 MiB
// boundary, modules running down from below it across that boundary.
constexpr uint64_t MiB = 0x100000;
const Map kHighMap = {
    {0x0, 0x9F000, 0},
    {0x100000, 0x1FCDD000 - 0x100000, 0},
    {0x1FCDD000, 0x1FDFC000 - 0x1FCDD000, 6},  // modules
    {0x1FDFC000, 0x12000, 5},                  // the loader's data
    {0x1FE0E000, 0x60000, 6},                  // the kernel
    {0x1FE6E000, 0x20000000 - 0x1FE6E000, 5},
    {0xFD000000, 0x300000, 7},
};

struct PlaceCase {
    const char* what;
    std::vector<Mem_Range> taken;
    uint64_t size, align, pivot;
    Mem_Range expected;  // empty: no place
};

TEST(PhysMap, FindPlaceTakesTheNearestPlaceBelowTheKernelElseAbove) {
    const uint64_t kernel = 0x1FE0E000;
    std::vector<PlaceCase> cases = {
        {"4 MiB run below the modules",
         {{0, MiB}, {kernel, kernel + 0x60000}},
         4 * MiB,
         2 * MiB,
         kernel,
         {0x1F800000, 0x1FC00000}},
        {"page-aligned run right below the modules",
         {{0, MiB}, {0x1FDFC000, 0x1FE0E000}},
         0x3000,
         0x1000,
         kernel,
         {0x1FCDA000, 0x1FCDD000}},
        {"clear of a region in the way",
         {{0x1FC00000, 0x1FCDD000}, {0x1FDFC000, 0x1FE0E000}},
         0x3000,
         0x1000,
         kernel,
         {0x1FBFD000, 0x1FC00000}},
        {"above the kernel when nothing below fits",
         {{0, 0x1FE0E000}},
         0x1000,
         0x1000,
         kernel,
         {0x1FE6E000, 0x1FE6F000}},
        {"no 2 MiB-aligned run above the kernel before the end of RAM",
         {{0, 0x1FE0E000}},
         2 * MiB,
         2 * MiB,
         kernel,
         {0, 0}},
        {"reclaimable memory counts as free", {{0, 0x1FCDD000}}, 0x10000, 0x1000, kernel, {0x1FDFE000, 0x1FE0E000}},
        {"nowhere", {{0, 0x20000000}}, 0x1000, 0x1000, kernel, {0, 0}},
        {"larger than any run", {}, 0x20000000, 0x1000, kernel, {0, 0}},
    };
    for (const PlaceCase& c : cases) {
        Mem_RegionTable t = {};
        for (Mem_Range r : c.taken) t.regions[t.count++] = {"taken", "overlaps it", r};
        uint64_t self = t.count;
        t.regions[t.count++] = {"placed", "overlaps it", {0, 0}};
        Mem_Range got = Mem_FindPlace(kHighMap.data(), kHighMap.size(), t, self, c.size, c.align, c.pivot);
        EXPECT_EQ(got.base, c.expected.base) << c.what;
        EXPECT_EQ(got.end, c.expected.end) << c.what;
        if (got.base < got.end) {
            EXPECT_EQ(Mem_RegionConflict(kHighMap.data(), kHighMap.size(), t, got, self), nullptr);
        }
    }
}

// The customary place is kept when it passes; otherwise the nearest place that passes
// the same checks, with the reason the customary one failed.
TEST(PhysMap, ChooseRegionKeepsTheCustomaryPlaceOnlyWhenItPasses) {
    const uint64_t kernel = 0x1FE0E000;
    struct Case {
        const char* what;
        Mem_Range wanted;
        uint64_t align;
        const char* why;
        Mem_Range place;
    };
    std::vector<Case> cases = {
        {"the 4 MiB below the kernel holds modules",
         {0x1FA00000, 0x1FE00000},
         2 * MiB,
         "not free RAM",
         {0x1F800000, 0x1FC00000}},
        {"free: kept", {0x1F000000, 0x1F400000}, 2 * MiB, nullptr, {0x1F000000, 0x1F400000}},
        {"over the framebuffer row",
         {0x2200000, 0x2300000},
         0x1000,
         "overlaps the framebuffer",
         {0x1FCDD000 - 0x100000, 0x1FCDD000}},
        {"free but not aligned for its pages",
         {0x3001000, 0x3401000},
         2 * MiB,
         "not aligned to the pages that map it",
         {0x1F800000, 0x1FC00000}},
        {"past the end of RAM, nothing as large", {0x30000000, 0x50000000}, 0x1000, "not free RAM", {0, 0}},
    };
    for (const Case& c : cases) {
        Mem_RegionTable t = {};
        t.regions[t.count++] = {"low memory", "overlaps low memory", {0, MiB}};
        t.regions[t.count++] = {"kernel image", "overlaps the kernel image", {kernel, kernel + 0x60000}};
        t.regions[t.count++] = {"framebuffer", "overlaps the framebuffer", {0x2000000, 0x2300000}};
        t.regions[t.count++] = {"placed", "overlaps it", {0, 0}};
        Mem_Choice got = Mem_ChooseRegion(kHighMap.data(), kHighMap.size(), t, 3, c.wanted, c.align, kernel);
        if (c.why == nullptr)
            EXPECT_EQ(got.why, nullptr) << c.what;
        else
            EXPECT_STREQ(got.why, c.why) << c.what;
        EXPECT_EQ(got.place.base, c.place.base) << c.what;
        EXPECT_EQ(got.place.end, c.place.end) << c.what;
    }
}

TEST(PhysMap, NearerPrefersBelowThePivot) {
    EXPECT_TRUE(Mem_IsNearer({0x1000, 0x2000}, {0, 0}, 0x5000));
    EXPECT_TRUE(Mem_IsNearer({0x3000, 0x4000}, {0x1000, 0x2000}, 0x5000));
    EXPECT_TRUE(Mem_IsNearer({0x1000, 0x2000}, {0x6000, 0x7000}, 0x5000));
    EXPECT_TRUE(Mem_IsNearer({0x6000, 0x7000}, {0x9000, 0xA000}, 0x5000));
    EXPECT_FALSE(Mem_IsNearer({0x9000, 0xA000}, {0x6000, 0x7000}, 0x5000));
}

// A firmware map of several hundred entries: every entry counts, places are found in
// the last of them, and the stack takes every free page of all of them.
TEST(PhysMap, SixHundredEntriesAreUsedWhole) {
    Map map;
    for (uint64_t i = 0; i < 600; i++) map.push_back({0x100000 + i * 0x2000, 0x1000, i % 2 ? 0u : 1u});
    ASSERT_EQ(map.size(), 600u);
    EXPECT_EQ(Mem_FreeTotal(map.data(), map.size()), 300u * 0x1000);
    std::vector<uint64_t> stack(300, 0);
    uint64_t n = Mem_FillPageStack(stack.data(), stack.size(), map.data(), map.size(), Regions({}));
    ASSERT_EQ(n, 300u);
    for (uint64_t i = 0; i < n; i++) ASSERT_EQ(stack[i], 0x100000 + (2 * i + 1) * 0x2000) << i;
    Mem_RegionTable t = Regions({{0, 0}});
    uint64_t top = 0x100000 + 599 * 0x2000;
    Mem_Range got = Mem_FindPlace(map.data(), map.size(), t, 0, 0x1000, 0x1000, top + 0x1000000);
    EXPECT_EQ(got.base, top);  // the highest usable entry, the last one
}

}  // namespace
