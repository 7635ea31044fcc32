// Address spaces over a simulated table region: what a process's records act on, what
// destroying a space gives back, and where searches in a space go on from.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include "fakes/mem_hw.h"
#include "mem/mem.h"

// Space records live on the host heap here: the kernel's small-object pages are not
// host memory.
void* Mem_SmallAlloc(size_t size) {
    return calloc(1, size);
}
void Mem_SmallFree(void* obj) {
    free(obj);
}

namespace {

class Spaces : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset(256);
        Sim_DirectMap();
    }
    void TearDown() override {
        for (Mem_Space* s = Mem_KernelSpace.next; s != nullptr;) {
            Mem_Space* next = s->next;
            Mem_DestroySpace(s);
            s = next;
        }
    }
    // The leaf at virt as the given space sees it.
    static uint64_t LeafIn(Mem_Space* space, uint64_t virt) {
        Mem_Space* was = Mem_LoadedSpace;
        Mem_LoadSpace(space);
        uint64_t leaf = Sim_Leaf(virt);
        Mem_LoadSpace(was);
        return leaf;
    }
};

// A process's image at 0x1000 beside the kernel's own window there: the context-aware
// unmaps take the process's leaves and leave the kernel's alone, whichever space is loaded.
TEST_F(Spaces, ContextUnmapsActInTheRecordsOwnSpace) {
    struct Case {
        const char* name;
        bool loaded;
        void (*unmap)(uint64_t virt, uint64_t con);
    } cases[] = {
        {"Unmap4KB", false, [](uint64_t v, uint64_t c) { MemWCon_Unmap4KB(v, c); }},
        {"Unmap", false, [](uint64_t v, uint64_t c) { EXPECT_EQ(MemWCon_Unmap(v, c), 0); }},
        {"Unmap4KB, process loaded", true, [](uint64_t v, uint64_t c) { MemWCon_Unmap4KB(v, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mem_Space* proc = Mem_CreateSpace(5);
        ASSERT_NE(proc, nullptr);
        ASSERT_NE(Mem_Map4KB(0x900000, 0x1000, 0x2000, 0, 0, true, 0), nullptr);  // kernel window
        ASSERT_NE(Mem_Map4KB(0x500000, 0x1000, 0x2000, 6, 5, true, 5), nullptr);  // process image
        if (c.loaded) Mem_LoadSpace(proc);
        c.unmap(0x1000, 5);
        EXPECT_EQ(MemWCon_FindAlloc(0x1000, 5), nullptr);
        EXPECT_EQ(LeafIn(proc, 0x1000), 0u);
        EXPECT_EQ(LeafIn(proc, 0x2000), 0u);
        EXPECT_EQ(LeafIn(&Mem_KernelSpace, 0x1000), 0x900000u | 1);
        EXPECT_EQ(LeafIn(&Mem_KernelSpace, 0x2000), 0x901000u | 1);
        ASSERT_NE(MemWCon_FindAlloc(0x1000, 0), nullptr);
        Mem_LoadSpace(&Mem_KernelSpace);
        Mem_Unmap4KB(0x1000);
        Mem_DestroySpace(proc);
    }
}

// Spaces are made, filled at every level, loaded and destroyed, some with their leaves
// still in place: every table slot and every page of the stack comes back, with tables
// from the region and, once it is full, from the page stack.
TEST_F(Spaces, DestroyingSpacesGivesBackEveryTable) {
    for (bool regionFull : {false, true}) {
        SCOPED_TRACE(regionFull ? "tables from the page stack" : "tables from the region");
        Sim_Reset(256);
        Sim_DirectMap();
        Mem_ShareLowPage(0x7FE00000, 0x3000, PTE_WRITABLE);
        if (regionFull)
            while (Mem_AllocTable() != nullptr) {}
        int slots = Sim_SlotsInUse();
        uint64_t elements = PagesStackElements;
        std::vector<uint64_t> stack(Sim_Stack().begin(), Sim_Stack().begin() + elements);
        std::sort(stack.begin(), stack.end());

        std::vector<Mem_Space*> spaces;
        std::vector<void*> stackBlocks;
        for (uint64_t ctx = 1; ctx <= 3; ctx++) {
            Mem_Space* s = Mem_CreateSpace(ctx);
            ASSERT_NE(s, nullptr);
            spaces.push_back(s);
            Mem_LoadSpace(s);
            void* image = Mem_Map4KB(0x400000, 0x1000, 0x5000, 6, ctx, true, ctx);
            void* block = Mem_Alloc(0x3000, true, ctx, ctx);
            void* stackBlock = Mem_AllocFrom(0x2000, true, ctx, ctx, MEM_USER_SHARED_START);
            void* large = Mem_Map(0x40000000, 0x8000000000, 0x400000, 6, ctx, true, ctx);  // 2 MiB pages
            ASSERT_TRUE(image && block && stackBlock && large);
            stackBlocks.push_back(stackBlock);
            MemWCon_FreeAlloc(block, ctx);
            if (ctx == 2) MemWCon_Unmap4KB(0x1000, ctx);  // the others keep their leaves
        }
        Mem_LoadSpace(&Mem_KernelSpace);
        for (uint64_t ctx = 1; ctx <= 3; ctx++) {
            MemWCon_FreeAlloc(stackBlocks[ctx - 1], ctx);
            MemWCon_RemoveAlloc(0x1000, ctx);
            MemWCon_RemoveAlloc(0x8000000000, ctx);
        }
        Mem_LoadSpace(spaces[1]);  // a loaded space is destroyed too
        for (Mem_Space* s : spaces) Mem_DestroySpace(s);

        EXPECT_EQ(Mem_KernelSpace.next, nullptr);
        EXPECT_EQ(Sim_SlotsInUse(), slots);
        EXPECT_EQ(PagesStackAt, 0u);
        ASSERT_EQ(PagesStackElements, elements);
        std::vector<uint64_t> after(Sim_Stack().begin(), Sim_Stack().begin() + elements);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, stack);
        for (uint64_t i = 0; i < 256; i++) EXPECT_EQ(PML4[i], 0u) << i;
    }
}

// Three one-page blocks, the middle one freed, then two pages (which must go past the
// third) and one page: that one fills the hole the two-page search passed over.
TEST_F(Spaces, SearchRemembersAHoleItPassedOver) {
    struct Case {
        const char* name;
        bool P3;
        uint64_t ctx;
        uint64_t start;
    } cases[] = {
        {"kernel half", false, 0, MEM_KERNEL_HALF_START},
        {"process blocks", true, 7, MEM_USER_START},
        {"process stacks", true, 7, MEM_USER_SHARED_START},
        {"shared low half", true, 0, MEM_USER_SHARED_START},
    };
    ASSERT_NE(Mem_CreateSpace(7), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto alloc = [&](size_t size) { return (uint64_t)Mem_AllocFrom(size, c.P3, (PID)c.ctx, c.ctx, c.start); };
        uint64_t a = alloc(0x1000), b = alloc(0x1000), cc = alloc(0x1000);
        ASSERT_EQ(b, a + 0x1000);
        ASSERT_EQ(cc, b + 0x1000);
        MemWCon_FreeAlloc((void*)b, c.ctx);
        uint64_t two = alloc(0x2000);
        EXPECT_GE(two, cc + 0x1000);
        EXPECT_EQ(alloc(0x1000), b);
        for (uint64_t v : {a, b, cc, two}) MemWCon_FreeAlloc((void*)v, c.ctx);
        EXPECT_EQ(PagesStackAt, 0u);
    }
}

}  // namespace
