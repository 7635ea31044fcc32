// Allocation records: the search tree with contexts, removal, and the slot pool.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include "fakes/mem_hw.h"
#include "mem/mem.h"

namespace {

class Records : public ::testing::Test {
protected:
    void SetUp() override { Sim_Reset(); }
    Mem_Allocation* Root() { return &InitialAllocBlock.allocations[0]; }
    Mem_Allocation* Insert(uint64_t start, uint64_t ctx = 0) { return Mem_InsertAlloc(start, KB4, 1, 0, 0, ctx); }
};

// Every node reachable from the root, root excluded.
std::set<const Mem_Allocation*> TreeNodes() {
    std::set<const Mem_Allocation*> nodes;
    std::vector<const Mem_Allocation*> todo = {InitialAllocBlock.allocations[0].Right,
                                               InitialAllocBlock.allocations[0].Left};
    while (!todo.empty()) {
        const Mem_Allocation* n = todo.back();
        todo.pop_back();
        if (n == nullptr) continue;
        EXPECT_TRUE(nodes.insert(n).second) << "node reached twice";
        todo.push_back(n->Left);
        todo.push_back(n->Right);
    }
    return nodes;
}

std::set<const Mem_Allocation*> InUseSlots() {
    std::set<const Mem_Allocation*> slots;
    for (uint32_t p = InitialAllocBlock.lastPopped + 1u; p < MEM_BLOCK_SLOTS; p++)
        slots.insert(Mem_SlotInUse(&InitialAllocBlock, (uint16_t)p));
    return slots;
}

TEST_F(Records, RootIsFoundAtZeroAndNeverRemoved) {
    EXPECT_EQ(Mem_FindAlloc(0), Root());
    EXPECT_EQ(MemWCon_FindAlloc(0, 0), Root());
    EXPECT_EQ(Mem_RemoveAlloc(0), -1);
    EXPECT_EQ(Mem_FindAlloc(0), Root());
}

TEST_F(Records, InsertStoresFieldsAndTakesSlotsFromTheTop) {
    Mem_Allocation* a = Mem_InsertAlloc(0x5000, MB2, 70000, 9, 42, 7);
    ASSERT_EQ(a, &InitialAllocBlock.allocations[511]);
    EXPECT_EQ(a->Start, 0x5000u);
    EXPECT_EQ(a->PageSize, MB2);
    EXPECT_EQ(a->Pages, 70000u);  // more than 16 bits: a 256-bus PCI window needs 65536
    EXPECT_EQ(a->pid, 9u);
    EXPECT_EQ(a->StackIdx, 42u);
    EXPECT_EQ(a->AllocContext, 7u);
    EXPECT_EQ(Root()->Right, a);
    EXPECT_EQ(Insert(0x3000), &InitialAllocBlock.allocations[510]);
    EXPECT_EQ(InitialAllocBlock.lastPopped, 509);
}

TEST_F(Records, FindWalksLeftAndRight) {
    uint64_t starts[] = {0x8000, 0x4000, 0xC000, 0x2000, 0x6000, 0xA000, 0xE000};
    for (uint64_t s : starts) Insert(s);
    for (uint64_t s : starts) {
        ASSERT_NE(Mem_FindAlloc(s), nullptr);
        EXPECT_EQ(Mem_FindAlloc(s)->Start, s);
    }
    EXPECT_EQ(Mem_FindAlloc(0x5000), nullptr);
    EXPECT_EQ(Mem_FindAlloc(0xF000), nullptr);
}

TEST_F(Records, SameStartInSeveralContexts) {
    Mem_Allocation* c5 = Insert(0x1000, 5);
    Mem_Allocation* c7 = Insert(0x1000, 7);
    EXPECT_EQ(Mem_FindAlloc(0x1000), c5);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 7), c7);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 5), c5);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 9), nullptr);
    EXPECT_EQ(MemWCon_RemoveAlloc(0x1000, 9), -1);
    EXPECT_EQ(MemWCon_RemoveAlloc(0x1000, 7), 0);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 7), nullptr);
    EXPECT_EQ(Mem_FindAlloc(0x1000), c5);
}

TEST_F(Records, RemovingAMissingKeyChangesNothing) {
    Insert(0x4000);
    Insert(0x2000);
    Insert(0x6000);
    Mem_AllocationBlock before = InitialAllocBlock;
    EXPECT_EQ(Mem_RemoveAlloc(0x3000), -1);
    EXPECT_EQ(MemWCon_RemoveAlloc(0x4000, 3), -1);
    EXPECT_EQ(memcmp(&before, &InitialAllocBlock, sizeof(before)), 0);
}

TEST_F(Records, RemovingLeavesAndSingleChildren) {
    Mem_Allocation* a = Insert(0x4000);
    Mem_Allocation* b = Insert(0x8000);
    Mem_Allocation* c = Insert(0x6000);  // left child of b
    EXPECT_EQ(Mem_RemoveAlloc(0x8000), 0);  // b has only a left child
    EXPECT_EQ(a->Right, c);
    EXPECT_EQ(Mem_RemoveAlloc(0x6000), 0);  // now a leaf
    EXPECT_EQ(a->Right, nullptr);
    EXPECT_EQ(Mem_FindAlloc(0x4000), a);
    EXPECT_EQ(TreeNodes(), InUseSlots());
    (void)b;
}

// Node with two children whose right child has no left child: the right child's
// contents move up, the node adopts its right subtree, the left subtree is untouched.
TEST_F(Records, TwoChildrenWithShallowSuccessor) {
    Mem_Allocation* n = Insert(0x8000, 1);
    Mem_Allocation* l = Insert(0x4000, 2);
    Mem_Allocation* r = Insert(0xC000, 3);
    Mem_Allocation* rr = Insert(0xE000, 4);
    ASSERT_EQ(Mem_RemoveAlloc(0x8000), 0);
    EXPECT_EQ(n->Start, 0xC000u);
    EXPECT_EQ(n->AllocContext, 3u);
    EXPECT_EQ(n->Left, l);
    EXPECT_EQ(n->Right, rr);
    EXPECT_EQ(TreeNodes(), InUseSlots());
    EXPECT_EQ(InUseSlots().count(r), 0u);
}

// Deeper successor: its parent's Left takes the successor's former Right.
TEST_F(Records, TwoChildrenWithDeepSuccessor) {
    Mem_Allocation* n = Insert(0x8000);
    Insert(0x4000);
    Mem_Allocation* r = Insert(0xC000);
    Mem_Allocation* s = Insert(0xA000);
    Mem_Allocation* sr = Insert(0xB000);
    ASSERT_EQ(Mem_RemoveAlloc(0x8000), 0);
    EXPECT_EQ(n->Start, 0xA000u);
    EXPECT_EQ(n->Right, r);
    EXPECT_EQ(r->Left, sr);
    EXPECT_EQ(InUseSlots().count(s), 0u);
    for (uint64_t k : {0x4000, 0xA000, 0xB000, 0xC000}) EXPECT_NE(Mem_FindAlloc(k), nullptr) << std::hex << k;
}

// Program images of several processes share 0x1000. Removing a node above them must not
// hide any of them from the context-aware search.
TEST_F(Records, RemovalKeepsEqualStartsReachableInEveryContext) {
    Insert(0x5000, 1);
    Insert(0x1000, 1);
    Insert(0x1000, 2);
    Insert(0x1000, 3);
    Insert(0x9000, 1);
    ASSERT_EQ(MemWCon_RemoveAlloc(0x5000, 1), 0);
    for (uint64_t ctx : {1, 2, 3}) {
        Mem_Allocation* rec = MemWCon_FindAlloc(0x1000, ctx);
        ASSERT_NE(rec, nullptr) << "context " << ctx;
        EXPECT_EQ(rec->AllocContext, ctx);
    }
    EXPECT_EQ(Mem_FindAlloc(0x1000)->AllocContext, 1u);  // still the first one made
}

TEST_F(Records, FullPoolFailsCleanlyAndFreedSlotsAreReused) {
    for (int i = 0; i < 511; i++) ASSERT_NE(Insert(0x1000 + i * 0x1000ull), nullptr) << i;
    Mem_AllocationBlock before = InitialAllocBlock;
    EXPECT_EQ(Insert(0x900000), nullptr);
    EXPECT_EQ(memcmp(&before, &InitialAllocBlock, sizeof(before)), 0);

    ASSERT_EQ(Mem_RemoveAlloc(0x5000), 0);
    Mem_Allocation* again = Insert(0x900000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Mem_FindAlloc(0x900000), again);
    EXPECT_EQ(Insert(0x901000), nullptr);
    EXPECT_EQ(TreeNodes(), InUseSlots());
}

TEST_F(Records, LongRunningChurnNeverExhaustsThePool) {
    for (int i = 0; i < 20000; i++) {
        ASSERT_NE(Insert(0x1000 + (i % 300) * 0x1000ull, i % 3), nullptr) << i;
        if (i < 200) continue;
        ASSERT_EQ(MemWCon_RemoveAlloc(0x1000 + ((i - 200) % 300) * 0x1000ull, (i - 200) % 3), 0) << i;
    }
    EXPECT_EQ(TreeNodes(), InUseSlots());
}

// Random inserts and removals against a model: every live record stays findable in its
// context, and the slots in use are exactly the tree's nodes.
TEST_F(Records, RandomWorkloadMatchesModel) {
    std::mt19937 rng(1234);
    std::multiset<std::pair<uint64_t, uint64_t>> model;
    for (int step = 0; step < 30000; step++) {
        uint64_t start = (rng() % 40) * 0x1000;
        if (start == 0) start = 0x1000;
        uint64_t ctx = rng() % 4;
        if (rng() % 2 && model.size() < 511) {
            ASSERT_NE(Insert(start, ctx), nullptr);
            model.insert({start, ctx});
        } else {
            bool present = model.count({start, ctx}) > 0;
            ASSERT_EQ(MemWCon_RemoveAlloc(start, ctx), present ? 0 : -1) << step;
            if (present) model.erase(model.find({start, ctx}));
        }
        if (step % 500 == 0) {
            ASSERT_EQ(TreeNodes(), InUseSlots());
            for (auto& [s, c] : model) ASSERT_NE(MemWCon_FindAlloc(s, c), nullptr) << step;
        }
    }
    EXPECT_EQ(InitialAllocBlock.lastPopped, 511 - model.size());
}

}  // namespace
