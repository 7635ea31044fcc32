// Page-table mapper over a simulated table region.
#include <gtest/gtest.h>
#include "fakes/mem_hw.h"
#include "mem/mem.h"

namespace {

class Mapper : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset();
    }
};

TEST(MapperSizes, ClosestPageSizeAndClass) {
    struct {
        uint64_t size, page;
    } cases[] = {
        {1, 0x1000}, {0x200000, 0x1000}, {0x200001, 0x200000}, {0x40000000, 0x200000}, {0x40000001, 0x40000000}};
    for (auto c : cases) EXPECT_EQ(Mem_ClosestPageSize(c.size), c.page) << std::hex << c.size;
    EXPECT_EQ(Mem_PsizeTFromPsize(0x1000), KB4);
    EXPECT_EQ(Mem_PsizeTFromPsize(0x200000), MB2);
    EXPECT_EQ(Mem_PsizeTFromPsize(0x40000000), GB1);
    EXPECT_EQ(Mem_PsizeTFromPsize(0x2000), OTHER);
}

TEST_F(Mapper, SmallRangeStraddlingAPageTakesTwoPages) {
    void* v = Mem_Map(0x123F90, 0x5000F90, 0x78, 2, 0, false, 0);
    EXPECT_EQ((uint64_t)v, 0x5000000u);
    int level = -1;
    EXPECT_EQ(Sim_Leaf(0x5000000, &level), 0x123000u | 2 | 1);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(Sim_Leaf(0x5001000), 0x124000u | 2 | 1);
    EXPECT_EQ(Sim_Leaf(0x5002000), 0u);
    // Intermediate entries: present, writable, user.
    EXPECT_EQ(PML4[0] & 0xFFF, 7u);
    EXPECT_EQ(Sim_SlotsInUse(), 3);
    EXPECT_EQ(Mem_FindAlloc(0x5000F90), nullptr);
    EXPECT_EQ(Mem_Unmap(0x5000F90), -1);
}

TEST_F(Mapper, PageSizeFollowsTheRangeLength) {
    Mem_Map(0x40000000, 0x80000000, 0x200000, 0, 0, false, 0);  // exactly 2 MiB: 512 small pages
    int level = -1;
    EXPECT_EQ(Sim_Leaf(0x801FF000, &level), 0x401FF000u | 1);
    EXPECT_EQ(level, 0);

    Mem_Map(0x60000000, 0xC0000000, 0x200001, 2, 0, true, 0);  // two 2 MiB pages
    EXPECT_EQ(Sim_Leaf(0xC0200000, &level), 0x60200000u | 2 | 0x81);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(Sim_Leaf(0xC0400000), 0u);
    Mem_Allocation* rec = Mem_FindAlloc(0xC0000000);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->PageSize, MB2);
    EXPECT_EQ(rec->Pages, 2u);
    EXPECT_EQ(rec->StackIdx, MEM_NOT_FROM_STACK);

    Mem_Map(0x80000000, 0x8000000000, 0x40000001, 6, 0, false, 0);  // two 1 GiB pages
    EXPECT_EQ(Sim_Leaf(0x8040000000, &level), 0xC0000000u | 6 | 0x81);
    EXPECT_EQ(level, 2);
}

// A range that runs past the end of a table continues in the next one.
TEST_F(Mapper, RangesCrossTableBoundaries) {
    uint64_t virt = 0x1FE000;  // table index 510 of the first page table
    Mem_Map(0x300000, virt, 4 * 0x1000, 2, 0, true, 0);
    for (uint64_t k = 0; k < 4; k++) EXPECT_EQ(Sim_Leaf(virt + k * 0x1000), (0x300000 + k * 0x1000) | 3) << k;
    EXPECT_EQ(Sim_SlotsInUse(), 4);  // PDPT, PD, two page tables
    ASSERT_EQ(Mem_Unmap(virt), 0);
    for (uint64_t k = 0; k < 4; k++) EXPECT_EQ(Sim_Leaf(virt + k * 0x1000), 0u);
    EXPECT_EQ(Sim_SlotsInUse(), 2);

    uint64_t big = 0x7FFFC00000;  // directory index 510, near a PML4 boundary
    Mem_Map(0x40000000, big, 4 * 0x200000 - 1, 2, 0, false, 0);
    for (uint64_t k = 0; k < 4; k++) EXPECT_EQ(Sim_Leaf(big + k * 0x200000), (0x40000000 + k * 0x200000) | 0x83) << k;
    EXPECT_NE(PML4[1] & PTE_PRESENT, 0u);
}

TEST_F(Mapper, UnmapFrameFreesOnlyTheEmptiedTable) {
    Mem_Map(0x1000, 0x400000, 0x1000, 2, 0, false, 0);
    Mem_Map(0x2000, 0x600000, 0x1000, 2, 0, false, 0);  // another page table, same directory
    EXPECT_EQ(Sim_SlotsInUse(), 4);
    uint64_t* pd = Sim_Table(Sim_Table(PML4[0])[0]);
    EXPECT_EQ(Mem_UnmapFrame(0x400000), 0);
    EXPECT_EQ(pd[2], 0u);
    EXPECT_NE(pd[3], 0u);
    EXPECT_EQ(Sim_SlotsInUse(), 3);
    EXPECT_EQ(Mem_UnmapFrame(0x600000), 0);
    EXPECT_EQ(Sim_SlotsInUse(), 2);  // the directory stays although empty
    EXPECT_NE(PML4[0], 0u);
    EXPECT_EQ(Mem_UnmapFrame(0x600000), -1);
    EXPECT_EQ(Mem_UnmapFrame(0x123456789000), -1);
}

TEST_F(Mapper, UnmapFrameClearsLargePages) {
    Mem_Map(0x40000000, 0x40000000, 0x400000, 2, 0, false, 0);
    EXPECT_EQ(Mem_UnmapFrame(0x40000000), 0);
    EXPECT_EQ(Sim_Leaf(0x40000000), 0u);
    EXPECT_NE(Sim_Leaf(0x40200000), 0u);
    EXPECT_EQ(Mem_UnmapFrame(0x40200000), 0);
    EXPECT_EQ(Sim_SlotsInUse(), 1);  // the emptied directory went, the PDPT stays
}

TEST_F(Mapper, TableSlotsRunOutAndComeBack) {
    void* first = Mem_AllocTable();
    EXPECT_EQ((uint64_t)first, MapperMemVirt);
    for (int i = 1; i < 512; i++) ASSERT_NE(Mem_AllocTable(), nullptr) << i;
    EXPECT_EQ(Mem_AllocTable(), nullptr);
    Mem_DeallocTable((void*)(MapperMemVirt + 300 * 0x1000));
    EXPECT_EQ((uint64_t)Mem_AllocTable(), MapperMemVirt + 300 * 0x1000);
}

// Past the region's slots, tables come from the page stack; with neither, the call fails
// and leaves nothing mapped.
TEST_F(Mapper, TablesComeFromThePageStackOnceTheRegionIsFull) {
    while (Mem_AllocTable() != nullptr) {}
    Mem_DeallocTable((void*)MapperMemVirt);  // one slot: the PDPT; the rest cannot be had
    EXPECT_EQ(Mem_Map(0x1000, 0x1000, 0x3000, 2, 0, true, 0), nullptr);
    EXPECT_EQ(Sim_Leaf(0x1000), 0u);
    EXPECT_EQ(Mem_FindAlloc(0x1000), nullptr);

    Sim_Reset(8);
    Sim_DirectMap();
    while (Mem_AllocTable() != nullptr) {}
    uint64_t before = PagesStackElements;
    ASSERT_NE(Mem_Map(0x5000, 0x40001000, 0x1000, 2, 0, false, 0), nullptr);
    EXPECT_EQ(Sim_Leaf(0x40001000), 0x5000u | 3);
    EXPECT_EQ(PagesStackElements, before - 3);  // PDPT, directory, page table off the top
    ASSERT_EQ(Mem_UnmapFrame(0x40001000), 0);
    EXPECT_EQ(PagesStackElements, before - 2);  // the emptied page table came back
    EXPECT_EQ(PagesStackAt, 0u);
}

TEST_F(Mapper, PhysicalAddressesBeyondFiftyTwoBitsPanic) {
    try {
        Mem_Map(0x0010000000000000, 0x1000, 0x1000, 2, 0, false, 0);
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_NE(p.message.find("physical address 0x10000000000000"), std::string::npos) << p.message;
    }
    EXPECT_EQ(Sim_Leaf(0x1000), 0u);
}

// The whole physical range must lie below bit 52, not only its first address: past it,
// an entry's address field would wrap to physical 0 and the rest would set its flags.
TEST_F(Mapper, PhysicalRangesRunningPastFiftyTwoBitsPanic) {
    struct Case {
        const char* name;
        uint64_t phys, size;
        bool only4KB;
    } cases[] = {
        {"two small pages", 0xFFFFFFFFFF000, 0x2000, false},
        {"a small range inside one page, then the next", 0xFFFFFFFFFFF00, 0x200, true},
        {"two 2 MiB pages", 0xFFFFFFFE00000, 0x400000, false},
        {"two 1 GiB pages", 0xFFFFFC0000000, 0x40000001, false},
        {"a size that wraps round", 0x1000, ~0ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim_Reset();
        uint64_t virt = 0x8000000000;
        try {
            if (c.only4KB)
                Mem_Map4KB(c.phys, virt, c.size, 2, 0, true, 0);
            else
                Mem_Map(c.phys, virt, c.size, 2, 0, true, 0);
            ADD_FAILURE() << "no panic";
        } catch (const FakePanic& p) {
            EXPECT_NE(p.message.find("physical address 0x10000000000000 lies beyond 52 bits"), std::string::npos)
                << p.message;
        }
        EXPECT_EQ(Sim_Leaf(virt), 0u);
        EXPECT_EQ(Sim_SlotsInUse(), 0);
        EXPECT_EQ(Mem_FindAlloc(virt), nullptr);
    }
}

// A range runs neither from the lower half into the kernel's top-level entries nor into
// or across the non-canonical hole, nor round the top of the address space: it fails
// whole, with nothing mapped, no table made and no record.
TEST_F(Mapper, VirtualRangesStayInTheirCanonicalHalf) {
    struct Case {
        const char* name;
        uint64_t virt, size;
        int kind;  // 0 Mem_Map, 1 Mem_Map4KB, 2 Mem_MapFrames
    } cases[] = {
        {"lower half into the upper", 0x7FFFFFFFF000, 0x2000, 0},
        {"lower half into the upper, 4 KiB steps", 0x7FFFFFFFF000, 0x2000, 1},
        {"lower half into the upper, frames", 0x7FFFFFFFF000, 0x2000, 2},
        {"2 MiB pages into the upper half", 0x7FFFFFE00000, 0x400000, 0},
        {"in the hole", 0x800000000000, 0x1000, 0},
        {"from the hole into the upper half", 0xFFFF7FFFFFFFF000, 0x2000, 1},
        {"round the top", 0xFFFFFFFFFFFFF000, 0x2000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim_Reset();
        const uint64_t frames[2] = {0x10000, 0x11000};
        bool mapped = c.kind == 2   ? Mem_MapFrames(frames, 2, c.virt, 2, 0)
                      : c.kind == 1 ? Mem_Map4KB(0x10000, c.virt, c.size, 2, 0, true, 0) != nullptr
                                    : Mem_Map(0x10000, c.virt, c.size, 2, 0, true, 0) != nullptr;
        EXPECT_FALSE(mapped);
        EXPECT_EQ(Sim_SlotsInUse(), 0);
        for (uint64_t i = 0; i < 512; i++) ASSERT_EQ(PML4[i], 0u) << i;
        EXPECT_EQ(Mem_FindAlloc(c.virt), nullptr);
    }
}

// A map that cannot have a table on its way gives back every table it made, at every
// level, and leaves the tables of live mappings alone.
TEST_F(Mapper, FailedMapGivesBackTheTablesItMade) {
    struct Case {
        const char* name;
        int freeSlots;
        uint64_t virt, size;
        bool frames;
    } cases[] = {
        {"no directory", 1, 0x1000, 0x1000, false},
        {"no page table", 2, 0x1000, 0x1000, false},
        {"no directory for 2 MiB pages", 1, 0x40000000, 0x400000, false},
        {"frames, no page table", 2, 0x1000, 0x1000, true},
        {"no second page table: two pages are undone", 3, 0x1FE000, 0x4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim_Reset();
        while (Mem_AllocTable() != nullptr) {}
        for (int i = 0; i < c.freeSlots; i++) Mem_DeallocTable((void*)(MapperMemVirt + i * 0x1000));
        const uint64_t frames[1] = {0x10000};
        bool mapped = c.frames            ? Mem_MapFrames(frames, 1, c.virt, 2, 0)
                      : c.size > 0x200000 ? Mem_Map(0x40000000, c.virt, c.size, 2, 0, true, 0) != nullptr
                                          : Mem_Map4KB(0x10000, c.virt, c.size, 2, 0, true, 0) != nullptr;
        EXPECT_FALSE(mapped);
        EXPECT_EQ(Sim_SlotsInUse(), 512 - c.freeSlots);
        EXPECT_EQ(PML4[0], 0u);
        EXPECT_EQ(Mem_FindAlloc(c.virt), nullptr);
    }

    // Beside a live mapping: its tables stay, the one made for the failed map goes.
    Sim_Reset();
    ASSERT_NE(Mem_Map(0x5000, 0x1000, 0x1000, 2, 0, false, 0), nullptr);
    while (Mem_AllocTable() != nullptr) {}
    Mem_DeallocTable((void*)(MapperMemVirt + 3 * 0x1000));  // a directory, but no page table
    EXPECT_EQ(Mem_Map(0x6000, 0x40000000, 0x1000, 2, 0, false, 0), nullptr);
    EXPECT_EQ(Sim_SlotsInUse(), 511);
    EXPECT_EQ(Sim_Leaf(0x1000), 0x5000u | 3);
    EXPECT_EQ(Sim_Table(PML4[0])[1], 0u);
}

TEST_F(Mapper, LargePageInTheWayPanics) {
    Mem_Map(0x40000000, 0x40000000, 0x400000, 2, 0, false, 0);
    EXPECT_THROW(Mem_Map(0x1000, 0x40001000, 0x1000, 2, 0, false, 0), FakePanic);
}

// A large page never silently drops a page table: one that still maps something stops
// the mapping, one that an unmap left empty is given back.
TEST_F(Mapper, LargePageOverATable) {
    Mem_Map(0x5000, 0x40001000, 0x1000, 2, 0, false, 0);  // PDPT, directory, page table
    EXPECT_THROW(Mem_Map(0x80000000, 0x40000000, 0x200001, 2, 0, false, 0), FakePanic);
    EXPECT_EQ(Sim_Leaf(0x40001000), 0x5000u | 3);

    ASSERT_EQ(Mem_UnmapFrame(0x40001000), 0);  // the page table goes, the empty directory stays
    ASSERT_EQ(Sim_SlotsInUse(), 2);
    Mem_Map(0x80000000, 0x40000000, 0x40000001, 2, 0, false, 0);  // 1 GiB pages over it
    int level = -1;
    EXPECT_EQ(Sim_Leaf(0x40001000, &level), 0x80000000u | 0x83);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(Sim_SlotsInUse(), 1);
}

// A 256-bus PCI configuration window: 65536 small pages, one record, one unmap.
TEST_F(Mapper, WholePciWindowIsRecordedAndUnmappedAtOnce) {
    const uint64_t pages = 65536;
    void* v = Mem_Map4KB(0xB0000000, 0x1000, pages * 0x1000, 0, 0, true, 0);
    EXPECT_EQ((uint64_t)v, 0x1000u);
    Mem_Allocation* rec = Mem_FindAlloc(0x1000);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Pages, pages);
    EXPECT_EQ(rec->PageSize, KB4);
    EXPECT_EQ(Sim_Leaf(0x1000 + (pages - 1) * 0x1000), (0xB0000000 + (pages - 1) * 0x1000) | 1);
    ASSERT_EQ(Mem_Unmap(0x1000), 0);
    for (uint64_t k : {uint64_t(0), uint64_t(511), uint64_t(512), pages - 1})
        EXPECT_EQ(Sim_Leaf(0x1000 + k * 0x1000), 0u) << k;
    EXPECT_EQ(Mem_FindAlloc(0x1000), nullptr);
    EXPECT_EQ(Sim_SlotsInUse(), 2);  // only the PDPT and the directory remain
}

TEST_F(Mapper, Unmap4KBActsOnTheRecordOfTheContext) {
    Mem_Map4KB(0x500000, 0x1000, 0x3000, 6, 1, true, 1);
    Mem_Map4KB(0x600000, 0x1000, 0x1000, 6, 2, true, 2);
    Mem_Unmap4KB(0x9000);  // no record: nothing happens
    EXPECT_EQ(Sim_Leaf(0x3000), 0x502000u | 7);
    MemWCon_Unmap4KB(0x1000, 2);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 2), nullptr);
    ASSERT_NE(MemWCon_FindAlloc(0x1000, 1), nullptr);
    EXPECT_EQ(Sim_Leaf(0x3000), 0x502000u | 7);  // beyond the removed image: untouched
    Mem_Unmap4KB(0x1000);
    EXPECT_EQ(Sim_Leaf(0x3000), 0u);
    EXPECT_EQ(Mem_FindAlloc(0x1000), nullptr);
}

// A map that only fills empty entries flushes nothing: no processor caches an entry that
// is not present. A map that rewrites a present entry, and an unmap, flush once per call:
// a page or a few by INVLPG, a longer range by one CR3 reload.
TEST_F(Mapper, OnlyRewrittenOrRemovedTranslationsAreFlushedOncePerCall) {
    Mem_Map(0x1000, 0x1000, 0x1000, 2, 0, false, 0);
    EXPECT_EQ(FakeInvalidations + FakeCR3Writes, 0u);
    Mem_Map(0x1000, 0x1000, 0x1000, 2, 0, false, 0);  // the same translation again
    EXPECT_EQ(FakeInvalidations + FakeCR3Writes, 0u);
    Mem_Map(0x2000, 0x1000, 0x1000, 2, 0, false, 0);  // another frame at the same address
    EXPECT_EQ(FakeInvalidations, 1u);
    Mem_Map(0x2000, 0x1000, 0x1000, 6, 0, false, 0);  // the same frame, made user-accessible
    EXPECT_EQ(FakeInvalidations, 2u);
    Mem_UnmapFrame(0x1000);
    EXPECT_EQ(FakeInvalidations + FakeCR3Writes, 3u);
    Mem_UnmapFrame(0x1000);
    EXPECT_EQ(FakeInvalidations + FakeCR3Writes, 3u);
    Mem_Map4KB(0x100000, 0x100000, 0x100000, 2, 0, false, 0);  // 256 fresh pages
    EXPECT_EQ(FakeCR3Writes, 0u);
    Mem_Map4KB(0x300000, 0x100000, 0x100000, 2, 0, true, 0);  // the same pages, other frames
    EXPECT_EQ(FakeCR3Writes, 1u);
    Mem_Unmap4KB(0x100000);
    EXPECT_EQ(FakeCR3Writes, 2u);
    EXPECT_EQ(FakeInvalidations, 3u);
}

}  // namespace

namespace {

// The direct map covers RAM only: 2 MiB pages for blocks that are RAM whole, 4 KiB pages
// at the edges, and nothing of reserved, firmware, device or framebuffer memory.
TEST_F(Mapper, DirectMapCoversOnlyRam) {
    const limine_memmap_entry map[] = {
        {0x0, 0x9FC00, 0},            // usable, up to part of a page
        {0x9FC00, 0x400, 1},          // reserved
        {0xF0000, 0x10000, 1},        // reserved
        {0x4000000, 0x123000, 5},     // bootloader reclaimable (the map is not sorted)
        {0x100000, 0x3F00000, 0},     // usable
        {0x4123000, 0x2DD000, 6},     // kernel and modules
        {0x4400000, 0x1000, 3},       // ACPI NVS, inside a 2 MiB block
        {0x4401000, 0x3BFF000, 0},    // usable
        {0x8000000, 0x20000, 2},      // ACPI tables
        {0xB0000000, 0x10000000, 1},  // configuration space
        {0xFD000000, 0x300000, 7},    // framebuffer
        {0x100000000, 0x201800, 0},   // usable, ragged at its end
    };
    Mem_BuildDirectMap(map, sizeof(map) / sizeof(map[0]));
    struct Probe {
        uint64_t phys;
        int level;  // -1: not mapped
    } probes[] = {
        {0x0, 0},         {0x9E000, 0},     {0x9F000, -1},    {0xA0000, -1},    {0xF0000, -1},     {0xFF000, -1},
        {0x100000, 0},    {0x1FF000, 0},    {0x200000, 1},    {0x4000000, 1},   {0x4200000, 1},    {0x43FF000, 1},
        {0x4400000, -1},  {0x4401000, 0},   {0x4600000, 1},   {0x7E00000, 1},   {0x8000000, -1},   {0x8200000, -1},
        {0xB0000000, -1}, {0xFD000000, -1}, {0x100000000, 1}, {0x100200000, 0}, {0x100201000, -1},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(testing::Message() << std::hex << "physical 0x" << p.phys);
        int level = -1;
        uint64_t leaf = Sim_Leaf(MEM_DIRECT_MAP_VIRT + p.phys, &level);
        if (p.level < 0) {
            EXPECT_EQ(leaf, 0u);
            EXPECT_EQ(Mem_PhysToVirt(p.phys), nullptr);
            continue;
        }
        EXPECT_EQ(level, p.level);
        uint64_t pageSize = p.level == 1 ? 0x200000 : 0x1000;
        EXPECT_EQ(leaf & PTE_ADDRESS, p.phys & ~(pageSize - 1));
        EXPECT_EQ(leaf & (PTE_WRITABLE | PTE_USER | PTE_WRITE_THROUGH | PTE_CACHE_DISABLE), PTE_WRITABLE);
        EXPECT_EQ(Mem_PhysToVirt(p.phys), (void*)(MEM_DIRECT_MAP_VIRT + p.phys));
    }
    EXPECT_EQ(MemDirectEnd, 0x100201000u);
    EXPECT_FALSE(Mem_ZeroPhys(0x9E000, 0x2000));    // runs into the reserved page
    EXPECT_FALSE(Mem_ZeroPhys(0x43FF000, 0x2000));  // runs into ACPI NVS
    EXPECT_FALSE(Mem_ZeroPhys(0xA0000, 0x1000));
}

// More separate runs than the table of runs holds: the last ones are joined, and the
// pages between them mapped uncached, so every RAM page is still reached.
TEST_F(Mapper, DirectMapJoinsRunsPastItsTable) {
    std::vector<limine_memmap_entry> map;
    const uint64_t runs = MEM_DIRECT_RUNS_MAX + 3;
    for (uint64_t k = 0; k < runs; k++) map.push_back({k * 0x2000, 0x1000, 0});  // every other page
    Mem_BuildDirectMap(map.data(), map.size());
    EXPECT_EQ(MemDirectRuns.count, MEM_DIRECT_RUNS_MAX);
    const uint64_t cacheBits = PTE_WRITE_THROUGH | PTE_CACHE_DISABLE;
    for (uint64_t k = 0; k < runs; k++) {
        uint64_t ram = Sim_Leaf(MEM_DIRECT_MAP_VIRT + k * 0x2000);
        ASSERT_NE(ram, 0u) << k;
        EXPECT_EQ(ram & cacheBits, 0u) << k;
        ASSERT_NE(Mem_PhysToVirt(k * 0x2000), nullptr) << k;
        if (k + 1 == runs) break;
        uint64_t gap = Sim_Leaf(MEM_DIRECT_MAP_VIRT + k * 0x2000 + 0x1000);
        bool joined = k + 1 >= MEM_DIRECT_RUNS_MAX;
        EXPECT_EQ(gap == 0, !joined) << k;
        if (joined) {
            EXPECT_EQ(gap & cacheBits, cacheBits) << k;
        }
        EXPECT_EQ(Mem_PhysToVirt(k * 0x2000 + 0x1000) != nullptr, joined) << k;
    }
}

}  // namespace
