// The memory map the loader hands over: GRUB's map with the loader's placements laid on it.
#include <gtest/gtest.h>
#include <vector>
#include "memmap.h"

namespace {

using Map = std::vector<limine_memmap_entry>;

Map Build(const Map& in, size_t capacity = 64) {
    Map out(capacity);
    size_t n = 0;
    EXPECT_TRUE(Loader_BuildMemMap(in.data(), in.size(), out.data(), capacity, &n));
    out.resize(n);
    return out;
}

// What the kernel relies on: sorted, disjoint, usable and reclaimable in whole pages.
void ExpectWellFormed(const Map& m) {
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_GT(m[i].length, 0u) << i;
        if (i) {
            EXPECT_LE(m[i - 1].base + m[i - 1].length, m[i].base) << i;
        }
        if (m[i].type == LIMINE_MEMMAP_USABLE || m[i].type == LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE) {
            EXPECT_EQ(m[i].base % 4096, 0u) << i;
            EXPECT_EQ(m[i].length % 4096, 0u) << i;
        }
    }
}

// The type at physical address `at`, or -1 where nothing is listed.
int64_t TypeAt(const Map& m, uint64_t at) {
    for (const auto& e : m) {
        if (at >= e.base && at < e.base + e.length) return int64_t(e.type);
    }
    return -1;
}

TEST(LoaderMemMap, CarvesPlacementsOutOfUsableMemory) {
    // A BIOS-like map (unsorted on purpose) with the loader image, a kernel, a module
    // whose last page is partly used, and the framebuffer in a hole.
    Map in = {
        {0x100000, 0x1FEDF000, LIMINE_MEMMAP_USABLE},
        {0, 0x9FC00, LIMINE_MEMMAP_USABLE},
        {0x9FC00, 0x400, LIMINE_MEMMAP_RESERVED},
        {0xF0000, 0x10000, LIMINE_MEMMAP_RESERVED},
        {0x100000, 0x25000, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE},
        {0x600000, 0x39000, LIMINE_MEMMAP_EXECUTABLE_AND_MODULES},
        {0x126000, 0x3000, LIMINE_MEMMAP_EXECUTABLE_AND_MODULES},
        {0xFD000000, 0x300000, LIMINE_MEMMAP_FRAMEBUFFER},
    };
    Map m = Build(in);
    ExpectWellFormed(m);
    EXPECT_EQ(TypeAt(m, 0x9E000), int64_t(LIMINE_MEMMAP_USABLE));
    EXPECT_EQ(TypeAt(m, 0x9F800), int64_t(-1));  // the partial page below the EBDA is left out
    EXPECT_EQ(TypeAt(m, 0x9FC00), int64_t(LIMINE_MEMMAP_RESERVED));
    EXPECT_EQ(TypeAt(m, 0x100000), int64_t(LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE));
    EXPECT_EQ(TypeAt(m, 0x125000), int64_t(LIMINE_MEMMAP_USABLE));
    EXPECT_EQ(TypeAt(m, 0x128FFF), int64_t(LIMINE_MEMMAP_EXECUTABLE_AND_MODULES));
    EXPECT_EQ(TypeAt(m, 0x129000), int64_t(LIMINE_MEMMAP_USABLE));
    EXPECT_EQ(TypeAt(m, 0x638FFF), int64_t(LIMINE_MEMMAP_EXECUTABLE_AND_MODULES));
    EXPECT_EQ(TypeAt(m, 0xFD2FFFFF), int64_t(LIMINE_MEMMAP_FRAMEBUFFER));
    EXPECT_EQ(TypeAt(m, 0xFD300000), int64_t(-1));
    // Usable memory between the placements is split, not lost: total is unchanged.
    uint64_t total = 0;
    for (const auto& e : m) {
        if (e.type != LIMINE_MEMMAP_RESERVED && e.type != LIMINE_MEMMAP_FRAMEBUFFER) total += e.length;
    }
    EXPECT_EQ(total, 0x9F000u + 0x1FEDF000u);
}

TEST(LoaderMemMap, OverlapsResolveToTheStrongerClaim) {
    struct Case {
        uint64_t weak, strong;
    };
    // Each pair: the second type must win where both claim the same memory.
    const Case cases[] = {
        {LIMINE_MEMMAP_USABLE, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE},
        {LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE, LIMINE_MEMMAP_EXECUTABLE_AND_MODULES},
        {LIMINE_MEMMAP_EXECUTABLE_AND_MODULES, LIMINE_MEMMAP_ACPI_RECLAIMABLE},
        {LIMINE_MEMMAP_USABLE, LIMINE_MEMMAP_RESERVED},
        {LIMINE_MEMMAP_ACPI_NVS, LIMINE_MEMMAP_RESERVED},
        {LIMINE_MEMMAP_RESERVED, LIMINE_MEMMAP_BAD_MEMORY},
        {LIMINE_MEMMAP_RESERVED, LIMINE_MEMMAP_FRAMEBUFFER},
    };
    for (const Case& c : cases) {
        for (bool strongFirst : {false, true}) {
            Map in = {{0x10000, 0x10000, c.weak}, {0x14000, 0x4000, c.strong}};
            if (strongFirst) std::swap(in[0], in[1]);
            Map m = Build(in);
            ExpectWellFormed(m);
            EXPECT_EQ(TypeAt(m, 0x10000), int64_t(c.weak)) << c.weak << " " << c.strong;
            EXPECT_EQ(TypeAt(m, 0x14000), int64_t(c.strong)) << c.weak << " " << c.strong;
            EXPECT_EQ(TypeAt(m, 0x18000), int64_t(c.weak)) << c.weak << " " << c.strong;
        }
    }
}

TEST(LoaderMemMap, UsableMemoryShrinksToWholePagesAroundOddFirmwareEntries) {
    // A reserved range that ends and starts off page boundaries: the usable memory around it
    // loses the partial pages instead of overlapping it.
    Map in = {
        {0x0, 0x100000, LIMINE_MEMMAP_USABLE},
        {0x20100, 0x1E00, LIMINE_MEMMAP_ACPI_NVS},
        {0x40000, 0x800, LIMINE_MEMMAP_USABLE},  // inside the first: merges, stays whole
    };
    Map m = Build(in);
    ExpectWellFormed(m);
    EXPECT_EQ(TypeAt(m, 0x1FFFF), int64_t(LIMINE_MEMMAP_USABLE));
    EXPECT_EQ(TypeAt(m, 0x20000), int64_t(-1));
    EXPECT_EQ(TypeAt(m, 0x20100), int64_t(LIMINE_MEMMAP_ACPI_NVS));
    EXPECT_EQ(TypeAt(m, 0x21F00), int64_t(-1));
    EXPECT_EQ(TypeAt(m, 0x22000), int64_t(LIMINE_MEMMAP_USABLE));
    EXPECT_EQ(m.size(), 3u);
}

TEST(LoaderMemMap, AdjacentRangesOfOneTypeMergeAndCapacityIsHonoured) {
    Map in = {
        {0x1000, 0x1000, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE},
        {0x2000, 0x1000, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE},
        {0x3000, 0x1000, LIMINE_MEMMAP_USABLE},
        {0x5000, 0x1000, LIMINE_MEMMAP_RESERVED},
    };
    Map m = Build(in);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].base, 0x1000u);
    EXPECT_EQ(m[0].length, 0x2000u);

    Map small(2);
    size_t n = 99;
    EXPECT_FALSE(Loader_BuildMemMap(in.data(), in.size(), small.data(), small.size(), &n));
}

TEST(LoaderMemMap, MultibootTypesMapToTheProtocolTypes) {
    EXPECT_EQ(Loader_LimineMemType(1), LIMINE_MEMMAP_USABLE);
    EXPECT_EQ(Loader_LimineMemType(2), LIMINE_MEMMAP_RESERVED);
    EXPECT_EQ(Loader_LimineMemType(3), LIMINE_MEMMAP_ACPI_RECLAIMABLE);
    EXPECT_EQ(Loader_LimineMemType(4), LIMINE_MEMMAP_ACPI_NVS);
    EXPECT_EQ(Loader_LimineMemType(5), LIMINE_MEMMAP_BAD_MEMORY);
    EXPECT_EQ(Loader_LimineMemType(20), LIMINE_MEMMAP_RESERVED);
}

// A map cut up to a given length stays a valid map: sorted, no overlaps, whole pages,
// and the usable total drops by exactly the reserved pieces.
TEST(LoaderMemMap, SplitReachesTheTargetAndKeepsTheMapValid) {
    Map m = {
        {0x0, 0x9F000, LIMINE_MEMMAP_USABLE},        {0x9F000, 0x61000, LIMINE_MEMMAP_RESERVED},
        {0x100000, 0x1000000, LIMINE_MEMMAP_USABLE}, {0x1100000, 0x100000, LIMINE_MEMMAP_EXECUTABLE_AND_MODULES},
        {0x1200000, 0x100000, LIMINE_MEMMAP_USABLE},
    };
    size_t count = m.size();
    m.resize(700);
    ASSERT_TRUE(Loader_SplitMemMap(m.data(), &count, m.size(), 600));
    ASSERT_EQ(count, 600u);
    uint64_t usable = 0, reserved = 0;
    for (size_t i = 0; i < count; i++) {
        if (i) {
            ASSERT_EQ(m[i - 1].base + m[i - 1].length <= m[i].base, true) << i;
        }
        if (m[i].type == LIMINE_MEMMAP_USABLE) {
            usable += m[i].length;
            EXPECT_EQ(m[i].base % 0x1000 + m[i].length % 0x1000, 0u) << i;
        }
        if (m[i].type == LIMINE_MEMMAP_RESERVED) reserved += m[i].length;
    }
    EXPECT_EQ(usable + reserved, 0x9F000u + 0x1000000 + 0x100000 + 0x61000);
    EXPECT_EQ(reserved, 0x61000u + 298 * 0x1000);  // 595 pieces, reserved first
    EXPECT_EQ(m[count - 1].base, 0x1200000u);      // the entries after the cut moved up
    EXPECT_EQ(m[count - 3].base + m[count - 3].length, 0x1100000u);

    size_t full = 5;
    EXPECT_FALSE(Loader_SplitMemMap(m.data(), &full, 10, 600));
}

}  // namespace
