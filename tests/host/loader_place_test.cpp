// Where the loader puts things: its free list, the kernel's window, the kernel-high
// placement, seeded draws, and the boot page tables.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "paging.h"
#include "place.h"
#include "ranges.h"

static bool operator==(const Loader_Span& a, const Loader_Span& b) {
    return a.base == b.base && a.end == b.end;
}

namespace {

constexpr uint64_t MiB = 1 << 20;

Loader_FreeList ListOf(std::initializer_list<Loader_Span> spans) {
    Loader_FreeList l{};
    for (const Loader_Span& s : spans) EXPECT_TRUE(Loader_FreeAdd(&l, s.base, s.end));
    return l;
}

std::vector<Loader_Span> SpansOf(const Loader_FreeList& l) {
    return std::vector<Loader_Span>(l.spans, l.spans + l.count);
}

TEST(LoaderFreeList, AddMergesAndRemoveSplits) {
    Loader_FreeList l = ListOf({{0x5000, 0x8000}, {0x1000, 0x2000}, {0x2000, 0x3000}, {0x7000, 0x9000}});
    EXPECT_EQ(SpansOf(l), (std::vector<Loader_Span>{{0x1000, 0x3000}, {0x5000, 0x9000}}));

    EXPECT_TRUE(Loader_FreeRemove(&l, 0x6000, 0x7000));  // split
    EXPECT_TRUE(Loader_FreeRemove(&l, 0x0, 0x1800));     // clip the low end
    EXPECT_TRUE(Loader_FreeRemove(&l, 0x8800, 0xA000));  // clip the high end
    EXPECT_EQ(SpansOf(l), (std::vector<Loader_Span>{{0x1800, 0x3000}, {0x5000, 0x6000}, {0x7000, 0x8800}}));
    EXPECT_TRUE(Loader_FreeRemove(&l, 0x1000, 0x9000));  // everything
    EXPECT_EQ(l.count, 0u);
}

TEST(LoaderFreeList, TakeHonoursAlignmentAndDirection) {
    Loader_FreeList l = ListOf({{0x1800, 0x3000}, {0x10000, 0x20000}});
    uint64_t at;
    ASSERT_TRUE(Loader_FreeTake(&l, 0x1000, 0x1000, false, &at));
    EXPECT_EQ(at, 0x2000u);
    ASSERT_TRUE(Loader_FreeTake(&l, 0x1000, 0x1000, true, &at));
    EXPECT_EQ(at, 0x1F000u);
    EXPECT_FALSE(Loader_FreeTake(&l, 0x20000, 0x1000, false, &at));
    // Taken memory is never handed out twice.
    EXPECT_FALSE(Loader_FreeContains(&l, 0x2000, 0x3000));
    EXPECT_FALSE(Loader_FreeContains(&l, 0x1F000, 0x20000));
}

TEST(LoaderFreeList, AllocatorRecordsPlacementsMergingNeighbours) {
    Loader_Allocator a{};
    a.free = ListOf({{0x100000, 0x200000}});
    uint64_t p1 = Loader_AllocPages(&a, 1, 5);
    uint64_t p2 = Loader_AllocPages(&a, 0x1800, 5);
    uint64_t p3 = Loader_AllocPages(&a, 0x1000, 6);
    EXPECT_EQ(p1, 0x100000u);
    EXPECT_EQ(p2, 0x101000u);
    EXPECT_EQ(p3, 0x103000u);
    ASSERT_EQ(a.placedCount, 2u);
    EXPECT_EQ(a.placed[0].end, 0x103000u);
    EXPECT_EQ(Loader_AllocPages(&a, 0x200000, 5), 0u);
}

// The window is the block the page-table region is tried in first, up to the image's end.
TEST(LoaderPlace, WindowCoversTheBlockBelowAndTheImage) {
    struct Case {
        uint64_t kernel, span, base, end;
    };
    const Case cases[] = {
        {8 * MiB - 0x39000, 0x39000, 4 * MiB, 8 * MiB},
        {6 * MiB, 0x39000, 4 * MiB, 6 * MiB + 0x39000},  // aligned
        {6 * MiB, 3 * MiB, 4 * MiB, 9 * MiB},
        {0x1FE88000, 0x40000, 0x1FC00000, 0x1FEC8000},  // unaligned: the block rounds down
    };
    for (const Case& c : cases) {
        Loader_Span w = Loader_KernelWindow(c.kernel, c.span);
        EXPECT_EQ(w.base, c.base) << std::hex << c.kernel;
        EXPECT_EQ(w.end, c.end) << std::hex << c.kernel;
    }
}

TEST(LoaderPlace, FindsTheLowestWindowThatIsWhollyFree) {
    struct Case {
        Loader_FreeList free;
        uint64_t span;
        uint64_t want;
    };
    std::vector<Case> cases = {
        // BIOS: free from just above the loader and its modules.
        {ListOf({{0x14C000, 512 * MiB}}), 0x39000, 6 * MiB - 0x39000},
        // A hole at 5 MiB (firmware data) pushes the window past it.
        {ListOf({{1 * MiB, 5 * MiB}, {5 * MiB + 0x8000, 512 * MiB}}), 0x39000, 10 * MiB - 0x39000},
        // Exactly room, and one page too little.
        {ListOf({{24 * MiB, 28 * MiB}, {30 * MiB, 512 * MiB}}), 0x39000, 28 * MiB - 0x39000},
        {ListOf({{24 * MiB + 0x1000, 28 * MiB}, {30 * MiB, 512 * MiB}}), 0x39000, 34 * MiB - 0x39000},
        // A kernel of 2 MiB or more starts on the boundary.
        {ListOf({{1 * MiB, 64 * MiB}}), 2 * MiB, 4 * MiB},
    };
    for (Case& c : cases) {
        uint64_t k = 0;
        ASSERT_TRUE(Loader_FindKernelWindow(&c.free, c.span, &k));
        EXPECT_EQ(k, c.want) << std::hex << k;
        Loader_Span w = Loader_KernelWindow(k, c.span);
        EXPECT_TRUE(Loader_FreeContains(&c.free, w.base, w.end));
    }
    Loader_FreeList tiny = ListOf({{1 * MiB, 4 * MiB}});
    uint64_t k;
    EXPECT_FALSE(Loader_FindKernelWindow(&tiny, 0x39000, &k));
}

// The kernel at the highest place at or below the one wanted, at the same offset in its
// block, with room below it; modules chained downward 0x6000 apart.
TEST(LoaderPlace, KernelHighKeepsItsOffsetAndRoomBelow) {
    const uint64_t span = 0x3B000;
    uint64_t sizes[6] = {0x800, 0x1000, 0x1, 0x1000, 0x1000, 0x1000};
    uint64_t chain = Loader_ModuleChainBytes(sizes, 6, LOADER_MODULE_DATA);
    EXPECT_EQ(chain, 6u * 0x6000);
    EXPECT_EQ(Loader_ModuleChainBytes(sizes, 6, 0), 6u * 0x1000);
    struct Case {
        uint64_t top, below, want;
    };
    std::vector<Case> cases = {
        {0x1FFE0000, 0xD000 + chain, 0x1FE0E000},
        // No room for the kernel where it is wanted: the same offset a block lower.
        {0x1FE0E000 + span - 0x1000, 0xD000 + chain, 0x1FC0E000},
        // Room below the kernel reaches down to the span's start, not past it.
        {0x1FFE0000, 0x1FE0E000 - 0x1F000000, 0x1FE0E000},
        {0x1FFE0000, 0x1FE0E000 - 0x1F000000 + 0x1000, 0},
    };
    for (const Case& c : cases) {
        Loader_FreeList l = ListOf({{1 * MiB, 8 * MiB}, {0x1F000000, c.top}});
        uint64_t k = 0;
        EXPECT_EQ(Loader_PlaceKernelHigh(&l, span, c.below, 0x1FE0E000, &k), c.want != 0) << std::hex << c.top;
        EXPECT_EQ(k, c.want) << std::hex << c.top;
        EXPECT_EQ(l.count, 2u);  // the list is not changed
    }
    uint64_t bases[6];
    uint64_t bottom = Loader_ChainModules(0x1FE0E000 - 0xD000, sizes, 6, LOADER_MODULE_DATA, bases);
    EXPECT_EQ(bases[0], 0x1FDFB000u);
    EXPECT_EQ(bases[5], 0x1FDDD000u);
    EXPECT_EQ(bottom, 0x1FDDD000u);
    for (int i = 1; i < 6; i++) EXPECT_EQ(bases[i - 1] - bases[i], 0x6000u) << i;
    Loader_FreeList small = ListOf({{0x1FE00000, 0x1FE40000}});
    uint64_t k;
    EXPECT_FALSE(Loader_PlaceKernelHigh(&small, span, 0x20000, 0x1FE0E000, &k));
}

// Draws are even over every free place and never leave the range or the free spans.
TEST(LoaderPlace, DrawsStayInsideFreeSpansAndRange) {
    Loader_FreeList l = ListOf({{0x100000, 0x103000}, {0x200000, 0x240000}});
    Loader_Random r = {42};
    int low = 0;
    for (int i = 0; i < 2000; i++) {
        uint64_t at = 0;
        ASSERT_TRUE(Loader_PickPlace(&l, 0x2000, 0, ~0ull, &r, &at));
        EXPECT_TRUE(Loader_FreeContains(&l, at, at + 0x2000)) << std::hex << at;
        EXPECT_EQ(at % 0x1000, 0u);
        low += at < 0x200000;
    }
    // 2 of the 65 places lie in the small span.
    EXPECT_GT(low, 20);
    EXPECT_LT(low, 120);
    uint64_t at;
    ASSERT_TRUE(Loader_PickPlace(&l, 0x1000, 0x201000, 0x202800, &r, &at));
    EXPECT_EQ(at, 0x201000u);
    EXPECT_FALSE(Loader_PickPlace(&l, 0x4000, 0x100000, 0x200000, &r, &at));
    ASSERT_TRUE(Loader_PickKernelBase(&l, 0x3000, 0x30000, 1ull << 32, &r, &at));
    EXPECT_EQ(at, 0x230000u);
    EXPECT_FALSE(Loader_PickKernelBase(&l, 0x3000, 0x3F000, 1ull << 32, &r, &at));
}

TEST(LoaderPlace, OutOfMemoryTextNamesWhatAndHowMuch) {
    char text[80];
    Loader_OutOfMemoryText(text, sizeof(text), "the hand-off stack", 65536);
    EXPECT_STREQ(text, "out of memory for the hand-off stack: 65536 bytes asked for");
    Loader_OutOfMemoryText(text, 12, "the kernel", 0);
    EXPECT_STREQ(text, "out of memo");
}

// Page tables built in host memory: "physical" addresses are the host addresses.
struct TablesFixture : ::testing::Test {
    static constexpr size_t POOL = 64 * 4096;
    void* pool = std::aligned_alloc(4096, POOL);
    Loader_Allocator alloc{};
    Loader_PageTables tables{};

    void SetUp() override {
        uint64_t base = reinterpret_cast<uint64_t>(pool);
        alloc.free = ListOf({{base, base + POOL}});
        ASSERT_TRUE(Loader_InitTables(&tables, &alloc));
    }
    void TearDown() override {
        std::free(pool);
    }

    void ExpectMapped(uint64_t virt, uint64_t phys, bool writable) {
        uint64_t p;
        bool w;
        ASSERT_TRUE(Loader_Translate(&tables, virt, &p, &w)) << std::hex << virt;
        EXPECT_EQ(p, phys) << std::hex << virt;
        EXPECT_EQ(w, writable) << std::hex << virt;
    }
    bool Mapped(uint64_t virt) {
        uint64_t p;
        bool w;
        return Loader_Translate(&tables, virt, &p, &w);
    }
};

TEST_F(TablesFixture, DirectMapCoversUnalignedRangesAndTheirOverlaps) {
    // RAM from 0x9F000 to just past 6 MiB, then a range that overlaps its last part.
    ASSERT_TRUE(Loader_MapRange(&tables, LOADER_HHDM + 0x9F000, 0x9F000, 6 * MiB + 0x800 - 0x9F000, true, true));
    ASSERT_TRUE(Loader_MapRange(&tables, LOADER_HHDM + 5 * MiB, 5 * MiB, 2 * MiB, true, true));
    for (uint64_t p :
         std::initializer_list<uint64_t>{0x9F000, 0x1FFFFF, 2 * MiB, 4 * MiB + 0x1234, 6 * MiB + 0x7FF, 7 * MiB - 1})
        ExpectMapped(LOADER_HHDM + p, p, true);
    EXPECT_FALSE(Mapped(LOADER_HHDM + 0x9E000));
    EXPECT_FALSE(Mapped(LOADER_HHDM + 7 * MiB));
    // 2 MiB pages where possible: far fewer tables than 4 KiB pages would need.
    EXPECT_LT(alloc.placed[0].end - alloc.placed[0].base, 8 * 4096u);
}

TEST_F(TablesFixture, KernelPagesKeepTheirWriteRights) {
    const uint64_t virt = 0xffffffff80000000, phys = 0x1FE88000;
    ASSERT_TRUE(Loader_MapRange(&tables, virt, phys, 0x1000, false, false));
    ASSERT_TRUE(Loader_MapRange(&tables, virt + 0x1000, phys + 0x1000, 0x1000, true, false));
    ExpectMapped(virt + 0x10, phys + 0x10, false);
    ExpectMapped(virt + 0x1010, phys + 0x1010, true);
    EXPECT_FALSE(Mapped(virt + 0x2000));
    EXPECT_FALSE(Mapped(phys));  // nothing in the lower half
}

}  // namespace
