// Virtual memory allocator: page stack bookkeeping, contexts, exhaustion, contiguity.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include "fakes/mem_hw.h"
#include "mem/mem.h"

namespace {

constexpr uint64_t FB_WINDOW = 0xffff800000000000;
constexpr uint64_t FIRST_KERNEL = FB_WINDOW + 0x400000;  // after a 3 MiB framebuffer in 2 MiB pages

class Alloc : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset(64);
        Mem_Map(0xFD000000, FB_WINDOW, 1024 * 768 * 4, 2, 0, true, 0);
    }
    uint64_t K(size_t size) {
        return (uint64_t)Mem_Alloc(size, false, 0, 0);
    }
    std::vector<uint64_t> Stack() {
        return Sim_Stack();
    }
    uint64_t Phys(uint64_t virt) {
        return Sim_Leaf(virt) & PTE_ADDRESS;
    }
};

TEST_F(Alloc, KernelAllocationsFollowTheFramebufferAndEachOther) {
    uint64_t a = K(1);
    EXPECT_EQ(a, FIRST_KERNEL);
    EXPECT_EQ(LastPhysAddr, Stack()[0]);
    EXPECT_EQ(Sim_Leaf(a), Stack()[0] | 2 | 1);
    uint64_t b = K(0x1000);
    EXPECT_EQ(b, a + 0x1000);
    uint64_t c = K(4097);
    EXPECT_EQ(c, b + 0x1000);
    EXPECT_EQ(Mem_FindAlloc(c)->Pages, 2u);
    EXPECT_EQ(Mem_FindAlloc(c)->StackIdx, 2u);
    EXPECT_EQ(PagesStackAt, 4u);
}

// What a page held before never shows: every allocation reads as zero, also when its
// pages come straight back from a free.
TEST_F(Alloc, EveryAllocationReadsAsZero) {
    Sim_DirectMap();
    uint64_t a = K(0x3000);
    uint64_t phys = LastPhysAddr;
    auto* bytes = static_cast<uint8_t*>(Mem_PhysToVirt(phys));
    ASSERT_NE(bytes, nullptr);
    memset(bytes, 0x5A, 0x3000);  // another owner's data
    Mem_FreeAlloc((void*)a);
    Mem_Alloc(0x3000, true, 7, 7);
    ASSERT_EQ(LastPhysAddr, phys);  // the same pages
    for (int i = 0; i < 0x3000; i++) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(Alloc, UserMemoryIsUserAccessibleInTheLowHalf) {
    uint64_t a = (uint64_t)Mem_Alloc(10, true, 4, 4);
    EXPECT_EQ(a, 0x1000u);
    EXPECT_EQ(Sim_Leaf(a) & 0xFFF, 7u);
    Mem_Allocation* rec = MemWCon_FindAlloc(a, 4);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pid, 4u);
}

TEST_F(Alloc, FailuresHandOutNothing) {
    EXPECT_EQ(Mem_Alloc(0, false, 0, 0), nullptr);
    EXPECT_EQ(Mem_Alloc(0, true, 3, 3), nullptr);
    EXPECT_EQ(Mem_Alloc(65 * 0x1000, false, 0, 0), nullptr);  // more than the stack holds
    EXPECT_EQ(Mem_Alloc(~size_t(0), false, 0, 0), nullptr);
    EXPECT_EQ(PagesStackAt, 0u);
    EXPECT_EQ(InitialAllocBlock.lastPopped, 510);  // only the framebuffer record

    PagesStackAt = PagesStackElements - 1;
    EXPECT_EQ(Mem_Alloc(1, false, 0, 0), nullptr);
    PagesStackAt = PagesStackElements - 3;
    EXPECT_EQ(Mem_Alloc(4 * 0x1000, false, 0, 0), nullptr);
    EXPECT_EQ(PagesStackAt, PagesStackElements - 3);
}

TEST_F(Alloc, FullRecordPoolFailsWithoutTakingPages) {
    // Every slot but the reserve taken, and too few pages left for the pool to grow a block.
    while (Mem_InsertAlloc(0x100000000, KB4, 1, 0, MEM_NOT_FROM_STACK, 9) != nullptr) {}
    PagesStackElements = 4;
    std::vector<uint64_t> before = Stack();
    EXPECT_EQ(Mem_Alloc(0x1000, false, 0, 0), nullptr);
    EXPECT_EQ(PagesStackAt, 0u);
    EXPECT_EQ(Stack(), before);
    EXPECT_EQ(Sim_Leaf(FIRST_KERNEL), 0u);
}

// A saved map that cannot have its record fails whole: a mapping the records do not
// show is one the free-range search would hand out again.
TEST_F(Alloc, SavedMapWithoutARecordFailsWhole) {
    struct Case {
        const char* name;
        bool only4KB;
        uint64_t virt, ctx;
    } cases[] = {
        {"kernel window", false, 0x1000, 0},
        {"process image", true, 0x1000, 5},
        {"kernel half", false, FIRST_KERNEL, 0},
    };
    while (Mem_InsertAlloc(0x100000000, KB4, 1, 0, MEM_NOT_FROM_STACK, 9) != nullptr) {}
    PagesStackElements = 4;  // too few pages for the pool to grow a block
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int slots = Sim_SlotsInUse();
        void* v = c.only4KB ? Mem_Map4KB(0x50000000, c.virt, 0x3000, 6, (PID)c.ctx, true, c.ctx)
                            : Mem_Map(0x50000000, c.virt, 0x3000, 2, 0, true, c.ctx);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(MemWCon_FindAlloc(c.virt, c.ctx), nullptr);
        for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(Sim_Leaf(c.virt + k * 0x1000), 0u) << k;
        EXPECT_EQ(Sim_SlotsInUse(), slots);
        // Unsaved maps need no record.
        EXPECT_NE(Mem_Map(0x50000000, c.virt, 0x1000, 2, 0, false, c.ctx), nullptr);
        Mem_UnmapFrame(c.virt);
    }
}

TEST_F(Alloc, FreeingTheLatestGivesTheSamePagesBack) {
    K(0x1000);
    uint64_t b = K(0x3000);
    uint64_t phys = LastPhysAddr;
    Mem_FreeAlloc((void*)b);
    EXPECT_EQ(PagesStackAt, 1u);
    EXPECT_EQ(Sim_Leaf(b), 0u);
    EXPECT_EQ(Mem_FindAlloc(b), nullptr);
    EXPECT_EQ(K(0x3000), b);
    EXPECT_EQ(LastPhysAddr, phys);
}

// A module's DontSaveFree is for its own next free: the allocator's frees of its own
// (a failed allocation undone, a pool block) give their pages back and leave it set, and
// the module's free then drops that block's pages.
TEST_F(Alloc, OwnFreesLeaveAModulesDontSaveFree) {
    uint64_t mine = K(0x1000), own = K(0x2000);
    uint64_t total = PagesStackElements;
    DontSaveFree = true;
    Mem_FreeOwn(own, MEM_ANY_CONTEXT, true);
    EXPECT_TRUE(DontSaveFree);
    EXPECT_EQ(PagesStackElements, total);
    EXPECT_EQ(PagesStackAt, 1u);
    Mem_FreeAlloc((void*)mine);
    EXPECT_FALSE(DontSaveFree);
    EXPECT_EQ(PagesStackElements, total - 1);
}

// A free below later blocks moves none of them: its entries stay, as a hole, which the
// next block that fits takes where it lies; holes that come to reach the top of the used
// part join the free part, their pages the next handed out.
TEST_F(Alloc, FreeingAnOlderAllocationLeavesAHole) {
    Sim_Reset(256);  // room for the tables in the free part: the holes stay
    uint64_t a = K(0x1000);
    uint64_t b = K(0x2000);
    uint64_t c = K(0x1000);
    uint64_t d = K(0x3000);
    uint64_t bPhys = Phys(b);
    const std::vector<uint64_t> before = Stack();
    Mem_FreeAlloc((void*)b);
    EXPECT_EQ(PagesStackAt, 7u);
    EXPECT_EQ(Mem_HoleFrames(), 2u);
    EXPECT_EQ(Mem_FreeFrames(), PagesStackElements - 5);
    EXPECT_EQ(Stack(), before);  // nothing moved
    EXPECT_EQ(Mem_FindAlloc(a)->StackIdx, 0u);
    EXPECT_EQ(Mem_FindAlloc(c)->StackIdx, 3u);
    EXPECT_EQ(Mem_FindAlloc(d)->StackIdx, 4u);
    uint64_t e = K(0x2000);
    EXPECT_EQ(e, b);  // the freed virtual range is free again too
    EXPECT_EQ(LastPhysAddr, bPhys);
    EXPECT_EQ(Mem_FindAlloc(e)->StackIdx, 1u);
    EXPECT_EQ(Mem_HoleFrames(), 0u);
    EXPECT_EQ(PagesStackAt, 7u);

    Mem_FreeAlloc((void*)e);
    Mem_FreeAlloc((void*)d);  // the top: the free part at once
    EXPECT_EQ(PagesStackAt, 4u);
    Mem_FreeAlloc((void*)c);  // the top, and the hole below it with it
    EXPECT_EQ(PagesStackAt, 1u);
    EXPECT_EQ(Mem_HoleFrames(), 0u);
    EXPECT_EQ(Stack()[1], bPhys);
    K(0x1000);
    EXPECT_EQ(LastPhysAddr, bPhys);
}

// A kernel block is one physical run, so it never takes a process block's hole (whose
// pages lie anywhere); a process block does.
TEST_F(Alloc, OnlyHolesOfConsecutivePagesServeKernelBlocks) {
    Sim_Reset(256);  // the free part is not short: the hole stays
    for (uint64_t i = 0; i < 2; i++) Sim_Stack()[i] = 0x100000 + i * 0x2000;  // apart
    uint64_t user = (uint64_t)Mem_Alloc(0x2000, true, 7, 7);
    K(0x1000);
    MemWCon_FreeAlloc((void*)user, 7);
    ASSERT_EQ(Mem_HoleFrames(), 2u);
    EXPECT_EQ(Mem_FindAlloc(K(0x1000))->StackIdx, 3u);
    uint64_t again = (uint64_t)Mem_Alloc(0x2000, true, 7, 7);
    EXPECT_EQ(MemWCon_FindAlloc(again, 7)->StackIdx, 0u);
    EXPECT_EQ(Mem_HoleFrames(), 0u);
}

// The tables a mapping needs come from the free part: when it is short of them, the holes
// join it before a block is made, even one that a hole would hold.
TEST_F(Alloc, AShortFreePartTakesTheHolesBack) {
    Sim_Reset(80);
    uint64_t a = K(0x2000);
    uint64_t user = (uint64_t)Mem_Alloc(0x10000, true, 7, 7);  // above a, and its tables
    ASSERT_NE(user, 0u);
    Mem_FreeAlloc((void*)a);
    ASSERT_EQ(Mem_HoleFrames(), 2u);
    uint64_t free = Mem_FreeFrames();
    uint64_t b = K(0x2000);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(Mem_HoleFrames(), 0u);
    EXPECT_EQ(Mem_FindAlloc(b)->StackIdx, PagesStackAt - 2);  // from the free part
    EXPECT_EQ(Mem_FreeFrames(), free - 2);
    Mem_Allocation* rec = MemWCon_FindAlloc(user, 7);
    for (uint64_t k = 0; k < rec->Pages; k++) ASSERT_EQ(Phys(user + k * 0x1000), Stack()[rec->StackIdx + k]) << k;
}

// Neighbouring holes become one where their pages allow; the table refuses a hole once
// it is full (the allocator then moves the holes out), and a hole that reaches the top of
// the used part is free part at once.
TEST_F(Alloc, HolesJoinNeighboursAndTheTableHasALimit) {
    Sim_Reset(4 * MEM_MAX_HOLES + 8);
    PagesStackAt = 3 * MEM_MAX_HOLES + 4;
    for (uint64_t i = 0; i < MEM_MAX_HOLES; i++) ASSERT_TRUE(Mem_AddHole(3 * i, 1, true)) << i;
    EXPECT_FALSE(Mem_AddHole(3 * MEM_MAX_HOLES, 1, true));
    EXPECT_TRUE(Mem_AddHole(1, 1, true));  // joins the hole at 0
    EXPECT_TRUE(Mem_AddHole(2, 1, true));  // and the one at 3, through it
    EXPECT_EQ(Mem_HoleCount(), MEM_MAX_HOLES - 1);
    EXPECT_EQ(Mem_FindHole(4, true), 0u);  // entries 0 to 3, one physical run
    EXPECT_EQ(Mem_FindHole(5, true), MEM_NO_HOLE);
    constexpr uint64_t LAST = 3 * (MEM_MAX_HOLES - 1);  // the highest hole
    Sim_Stack()[LAST + 1] += 0x100000;                  // apart from its neighbour below
    EXPECT_TRUE(Mem_AddHole(LAST + 1, 1, true));
    EXPECT_EQ(Mem_HoleCount(), MEM_MAX_HOLES);  // not joined: no longer one run
    // Up to the top of the used part: free part, with the two holes right below.
    EXPECT_TRUE(Mem_AddHole(LAST + 2, PagesStackAt - LAST - 2, false));
    EXPECT_EQ(PagesStackAt, LAST);
    EXPECT_EQ(Mem_HoleCount(), MEM_MAX_HOLES - 2);
    EXPECT_EQ(Mem_HoleFrames(), MEM_MAX_HOLES + 1);
}

// Compaction moves the entries above a hole down past it, whatever the two sizes are
// against the rotation's buffer: every block keeps the pages it maps, in order, and the
// freed pages lie right above the used part in their old order.
TEST_F(Alloc, FreeingBelowLaterBlocksOfAnySizeKeepsEveryBlockWhole) {
    constexpr uint64_t B = MEM_ENTRIES_BUFFERED;
    struct Case {
        uint64_t freed, above;
    } cases[] = {{3, 5000},          {B, 2 * B + 9},     {5000, 3},      {2 * B + 9, B},
                 {B + 1, 3 * B + 5}, {3 * B + 5, B + 1}, {2 * B, B + 2}, {B + 2, B + 2}};
    for (const Case& c : cases) {
        Sim_Reset(1 + c.freed + c.above + 64);
        auto user = [](uint64_t pages) { return (uint64_t)Mem_Alloc(pages * 0x1000, true, 1, 1); };
        uint64_t first = user(1), freed = user(c.freed);
        uint64_t later[2] = {user(c.above / 2), user(c.above - c.above / 2)};
        ASSERT_TRUE(first != 0 && freed != 0 && later[0] != 0 && later[1] != 0) << c.freed << "/" << c.above;
        const std::vector<uint64_t> before = Stack();
        std::vector<uint64_t> freedPages(before.begin() + 1, before.begin() + 1 + c.freed);
        MemWCon_FreeAlloc((void*)freed, 1);
        ASSERT_EQ(Stack(), before);
        Mem_CompactHoles();
        ASSERT_EQ(PagesStackAt, 1 + c.above) << c.freed << "/" << c.above;
        EXPECT_EQ(Mem_HoleFrames(), 0u);
        for (uint64_t addr : {first, later[0], later[1]}) {
            Mem_Allocation* rec = MemWCon_FindAlloc(addr, 1);
            ASSERT_NE(rec, nullptr);
            for (uint64_t k = 0; k < rec->Pages; k++)
                ASSERT_EQ(Phys(addr + k * 0x1000), Stack()[rec->StackIdx + k])
                    << c.freed << "/" << c.above << " page " << k;
        }
        EXPECT_EQ(MemWCon_FindAlloc(later[0], 1)->StackIdx, 1u);
        EXPECT_EQ(MemWCon_FindAlloc(later[1], 1)->StackIdx, 1 + c.above / 2);
        const std::vector<uint64_t> now = Stack();
        std::vector<uint64_t> after(now.begin() + PagesStackAt, now.begin() + PagesStackAt + c.freed);
        EXPECT_EQ(after, freedPages) << c.freed << "/" << c.above;
    }
}

TEST_F(Alloc, DontSaveFreeKeepsThePagesOutOfUse) {
    uint64_t a = K(0x2000);
    uint64_t b = K(0x1000);
    std::set<uint64_t> kept = {Phys(a), Phys(a + 0x1000)};
    uint64_t elements = PagesStackElements;
    DontSaveFree = true;
    Mem_FreeAlloc((void*)0x1234);  // no record: not a completed free
    EXPECT_TRUE(DontSaveFree);
    Mem_FreeAlloc((void*)a);
    EXPECT_FALSE(DontSaveFree);
    EXPECT_EQ(PagesStackElements, elements - 2);
    std::set<uint64_t> used = {Phys(b)};
    for (uint64_t i = PagesStackAt; i < PagesStackElements; i++) {
        EXPECT_EQ(kept.count(Stack()[i]), 0u) << i;
        EXPECT_EQ(used.count(Stack()[i]), 0u) << i;
    }
    uint64_t bPhys = Phys(b);
    Mem_FreeAlloc((void*)b);  // the flag is clear again: b's page returns
    EXPECT_EQ(PagesStackAt, 0u);
    EXPECT_EQ(Stack()[0], bPhys);
    EXPECT_EQ(PagesStackElements, elements - 2);
}

TEST_F(Alloc, MappedRegionsAreNotFreedByTheAllocator) {
    Mem_Map(0x50000000, 0x7000, 0x1000, 0, 0, true, 0);
    Mem_FreeAlloc((void*)0x7000);
    EXPECT_NE(Sim_Leaf(0x7000), 0u);
    ASSERT_NE(Mem_FindAlloc(0x7000), nullptr);
    EXPECT_EQ(Mem_Unmap(0x7000), 0);
    EXPECT_EQ(Sim_Leaf(0x7000), 0u);
    Mem_FreeAlloc(nullptr);  // the root record is no allocation
    EXPECT_EQ(Mem_FindAlloc(0), &InitialAllocBlock.allocations[0]);
}

TEST_F(Alloc, ContextsSeeTheirOwnAndTheSharedRecords) {
    Mem_Map4KB(0x50000000, 0x1000, 0x2000, 6, 5, true, 5);  // process 5's image
    EXPECT_EQ((uint64_t)Mem_Alloc(0x1000, true, 3, 3), 0x1000u);
    uint64_t p5 = (uint64_t)Mem_Alloc(0x1000, true, 5, 5);
    EXPECT_EQ(p5, 0x3000u);
    uint64_t p3 = (uint64_t)Mem_Alloc(0x2000, true, 3, 3);
    EXPECT_EQ(p3, 0x2000u);  // process 3's first region is 0x1000-0x2000
}

// The kernel half is one space whatever context a block is recorded in: a block of one
// context is never placed over another's there.
TEST_F(Alloc, KernelHalfBlocksOfAnyContextNeverOverlap) {
    struct Case {
        uint64_t first, second;
    } cases[] = {{5, 0}, {0, 5}, {5, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "context " << c.first << " then " << c.second);
        uint64_t hole = (uint64_t)Mem_Alloc(0x1000, false, 0, c.second);
        uint64_t held = (uint64_t)Mem_Alloc(0x1000, false, 0, c.first);
        ASSERT_EQ(held, hole + 0x1000);
        uint64_t heldLeaf = Sim_Leaf(held);
        MemWCon_FreeAlloc((void*)hole, c.second);  // searches go on from below the held block
        uint64_t next = (uint64_t)Mem_Alloc(0x2000, false, 0, c.second);
        ASSERT_NE(next, 0u);
        EXPECT_TRUE(next + 0x2000 <= held || next >= held + 0x1000) << std::hex << next;
        EXPECT_EQ(Sim_Leaf(held), heldLeaf);
        MemWCon_FreeAlloc((void*)next, c.second);
        MemWCon_FreeAlloc((void*)held, c.first);
        EXPECT_EQ(PagesStackAt, 0u);
    }
}

// User thread stacks are shared memory: whatever processes hold, now or later, they
// keep clear of it.
TEST_F(Alloc, UserStacksStayClearOfProcessRegions) {
    Mem_Map4KB(0x50000000, 0x1000, 0x5000, 6, 1, true, 1);
    uint64_t s1 = (uint64_t)Mem_Alloc(0x8000, true, 0, 0);
    EXPECT_GE(s1, MEM_USER_SHARED_START);
    EXPECT_EQ(Sim_Leaf(s1) & 0xFFF, 7u);
    // A process region sitting in the shared area, overlapping the next candidate.
    Mem_InsertAlloc(s1 + 0x7000, KB4, 4, 2, MEM_NOT_FROM_STACK, 2);
    uint64_t s2 = (uint64_t)Mem_Alloc(0x2000, true, 0, 0);
    EXPECT_GE(s2, s1 + 0x7000 + 0x4000);
    // A later, large program image at 0x1000 and a process allocation never reach them.
    Mem_Map4KB(0x60000000, 0x1000, 0x100000, 6, 3, true, 3);
    uint64_t u = (uint64_t)Mem_Alloc(0x4000, true, 3, 3);
    EXPECT_LT(u + 0x4000, s1);
}

TEST_F(Alloc, AllocationsArePhysicallyConsecutive) {
    // Scatter the free part: free every other one-page allocation.
    std::vector<uint64_t> singles;
    for (int i = 0; i < 10; i++) singles.push_back(K(1));
    std::set<uint64_t> freed;
    for (int i = 0; i < 10; i += 2) {
        freed.insert(Phys(singles[i]));
        Mem_FreeAlloc((void*)singles[i]);
    }
    uint64_t big = K(0x3000);
    ASSERT_NE(big, 0u);
    for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(Phys(big + k * 0x1000), LastPhysAddr + k * 0x1000) << k;
    Mem_Allocation* rec = Mem_FindAlloc(big);
    for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(Stack()[rec->StackIdx + k], LastPhysAddr + k * 0x1000);
    // Single freed pages are still the next one-page allocations.
    uint64_t one = K(1);
    EXPECT_EQ(freed.count(Phys(one)), 1u);
    EXPECT_EQ(freed.count(LastPhysAddr), 1u);
}

// A process's block lives in its own tables page by page: it takes the next free pages
// wherever they lie, so a scattered free part never refuses it.
TEST_F(Alloc, ProcessMemoryNeedsNoPhysicalRun) {
    Sim_Reset(8);
    for (uint64_t i = 0; i < 8; i++) Sim_Stack()[i] = 0x100000 + i * 0x2000;  // all apart
    uint64_t block = (uint64_t)Mem_Alloc(0x3000, true, 7, 7);
    ASSERT_NE(block, 0u);
    Mem_Allocation* rec = MemWCon_FindAlloc(block, 7);
    for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(Phys(block + k * 0x1000), Stack()[rec->StackIdx + k]) << k;
    EXPECT_EQ(LastPhysAddr, Stack()[rec->StackIdx]);
}

TEST_F(Alloc, NoConsecutiveRunFails) {
    Sim_Reset(8);
    for (uint64_t i = 0; i < 8; i++) Sim_Stack()[i] = 0x100000 + i * 0x2000;  // all apart
    EXPECT_EQ(Mem_Alloc(0x2000, false, 0, 0), nullptr);
    EXPECT_NE(Mem_Alloc(0x1000, false, 0, 0), nullptr);
}

// A long random run: the used part always lists exactly the live allocations' pages and
// the holes, each record's StackIdx points at the pages mapped for it, and no page is in two places.
TEST_F(Alloc, RandomWorkloadKeepsTheStackConsistent) {
    Sim_Reset(400);
    std::mt19937 rng(99);
    // One process besides the shared space: processes' regions may overlap each other in
    // the tables, since only the running one is mapped.
    std::set<std::pair<uint64_t, uint64_t>> live;  // address, context
    for (int step = 0; step < 4000; step++) {
        if (live.empty() || rng() % 3 != 0) {
            uint64_t ctx = rng() % 2;
            bool user = ctx != 0 || rng() % 4 == 0;
            void* a = Mem_Alloc(1 + rng() % 0x4000, user, (PID)ctx, ctx);
            if (a != nullptr) {
                ASSERT_TRUE(live.insert({(uint64_t)a, ctx}).second) << step;
            }
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            if (rng() % 8 == 0) DontSaveFree = true;
            MemWCon_FreeAlloc((void*)it->first, it->second);
            ASSERT_EQ(Sim_Leaf(it->first), 0u) << step;
            live.erase(it);
        }
        std::multiset<uint64_t> used;
        uint64_t usedPages = 0;
        for (auto& [addr, ctx] : live) {
            Mem_Allocation* rec = MemWCon_FindAlloc(addr, ctx);
            ASSERT_NE(rec, nullptr) << step;
            for (uint64_t k = 0; k < rec->Pages; k++) {
                ASSERT_EQ(Phys(addr + k * 0x1000), Stack()[rec->StackIdx + k]) << step;
                // Kernel and shared memory is one physical run; a process's need not be.
                if (ctx == 0) {
                    ASSERT_EQ(Phys(addr + k * 0x1000), Phys(addr) + k * 0x1000) << step;
                }
                used.insert(Stack()[rec->StackIdx + k]);
            }
            usedPages += rec->Pages;
        }
        ASSERT_EQ(usedPages + Mem_HoleFrames(), PagesStackAt) << step;
        std::set<uint64_t> all(Sim_Stack().begin(), Sim_Stack().begin() + PagesStackElements);
        ASSERT_EQ(all.size(), PagesStackElements) << "a page is listed twice, step " << step;
    }
}

}  // namespace

namespace {

// A block made and freed in pieces, with other work between two pieces: it stays its own
// (pages taken, range recorded) from the reservation to the last step of the free; the
// pages are cleared before they are mapped; the pieces follow the block's entries when a
// free of an older block moves them down the stack; the first page can stay unmapped.
TEST_F(Alloc, BlocksInPiecesStayWholeWhileOthersWork) {
    Sim_DirectMap();
    uint64_t older = K(0x2000);
    for (uint64_t i = PagesStackAt; i < Stack().size(); i++)
        memset(Mem_PhysToVirt(Stack()[i]), 0x5A, 0x1000);  // what earlier owners left
    constexpr uint64_t PAGES = MEM_FILL_PIECE + 8;
    uint64_t block = (uint64_t)Mem_ReserveUser(PAGES * 0x1000, 7, 7, MEM_USER_START);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(Sim_Leaf(block + 0x1000), 0u);                    // reserved, nothing mapped yet
    EXPECT_NE((uint64_t)Mem_Alloc(0x1000, true, 7, 7), block);  // the range is taken
    uint64_t done = 1;                                          // page 0 stays unmapped, as a stack's guard page does
    ASSERT_EQ(Mem_FillPiece(block, 7, &done), 0);
    EXPECT_EQ(done, 1 + MEM_FILL_PIECE);
    EXPECT_EQ(Sim_Leaf(block + done * 0x1000), 0u);
    Mem_FreeAlloc((void*)older);
    Mem_CompactHoles();  // moves the block's entries down by two
    ASSERT_EQ(Mem_FillPiece(block, 7, &done), 1);
    Mem_Allocation* rec = MemWCon_FindAlloc(block, 7);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(Sim_Leaf(block), 0u);
    for (uint64_t k = 1; k < PAGES; k++) {
        ASSERT_EQ(Phys(block + k * 0x1000), Stack()[rec->StackIdx + k]) << k;
        auto* bytes = static_cast<uint8_t*>(Mem_PhysToVirt(Stack()[rec->StackIdx + k]));
        for (int i = 0; i < 0x1000; i++) ASSERT_EQ(bytes[i], 0) << k << " " << i;
    }
    uint64_t free = Mem_FreeFrames();
    done = 0;
    ASSERT_FALSE(Mem_UnmapPiece(block, 7, &done));
    EXPECT_EQ(Sim_Leaf(block + 0x1000), 0u);
    EXPECT_EQ(Mem_FreeFrames(), free);  // unmapped pages are not reusable yet
    ASSERT_TRUE(Mem_UnmapPiece(block, 7, &done));
    EXPECT_EQ(Sim_Leaf(block + (PAGES - 1) * 0x1000), 0u);
    Mem_FreeRecord(block, 7, false);
    EXPECT_EQ(Mem_FreeFrames(), free + PAGES);
    EXPECT_EQ(MemWCon_FindAlloc(block, 7), nullptr);
}

}  // namespace
