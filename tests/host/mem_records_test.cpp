// Allocation records: the balanced tree with contexts, removal, walks and the first block.
// (Growth of the pool past the first block is in mem_pool_test.cpp.)
#include <gtest/gtest.h>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include "fakes/mem_hw.h"
#include "mem/mem.h"

namespace {

constexpr uint64_t ORDINARY_SLOTS = 511 - MEM_RECORD_RESERVE;  // what the first block gives ordinary records

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset();
    }  // no page stack: the pool cannot grow here
    Mem_Allocation* Root() {
        return &InitialAllocBlock.allocations[0];
    }
    Mem_Allocation* Insert(uint64_t start, uint64_t ctx = 0) {
        return Mem_InsertAlloc(start, KB4, 1, 0, 0, ctx);
    }
};

using Key = std::tuple<uint64_t, uint64_t, const Mem_Allocation*>;
Key KeyOf(const Mem_Allocation* n) {
    return {n->Start, n->AllocContext, n};
}

// Checks heights, the AVL condition and the order of a subtree; returns its height.
uint32_t CheckSubtree(const Mem_Allocation* n, const Mem_Allocation** previous) {
    if (n == nullptr) return 0;
    uint32_t left = CheckSubtree(n->Left, previous);
    if (*previous != nullptr) {
        EXPECT_LT(KeyOf(*previous), KeyOf(n)) << "out of order";
    }
    *previous = n;
    uint32_t right = CheckSubtree(n->Right, previous);
    EXPECT_LE(left > right ? left - right : right - left, 1u) << "unbalanced at " << std::hex << n->Start;
    uint32_t height = 1 + std::max(left, right);
    EXPECT_EQ(n->Height, height) << "stale height at " << std::hex << n->Start;
    return height;
}

uint32_t CheckTree() {
    const Mem_Allocation* previous = nullptr;
    EXPECT_EQ(InitialAllocBlock.allocations[0].Left, nullptr);
    return CheckSubtree(InitialAllocBlock.allocations[0].Right, &previous);
}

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

// The records in order, by both walks, which must agree.
std::vector<const Mem_Allocation*> Walk() {
    std::vector<const Mem_Allocation*> order, walked;
    for (Mem_Allocation* r = Mem_FirstRecord(); r != nullptr; r = Mem_NextRecord(r)) order.push_back(r);
    Mem_RecordWalk walk;
    for (Mem_Allocation* r = Mem_WalkFirst(&walk); r != nullptr; r = Mem_WalkNext(&walk)) walked.push_back(r);
    EXPECT_EQ(order, walked);
    return order;
}

TEST_F(Records, RootIsFoundAtZeroAndNeverRemoved) {
    EXPECT_EQ(Mem_FindAlloc(0), Root());
    EXPECT_EQ(MemWCon_FindAlloc(0, 0), Root());
    EXPECT_EQ(Mem_RemoveAlloc(0), -1);
    EXPECT_EQ(Mem_FindAlloc(0), Root());
    EXPECT_EQ(Mem_FirstRecord(), nullptr);  // the root is no live record
    EXPECT_EQ(Mem_LiveRecords(), 0u);
    EXPECT_EQ(Mem_FreeRecordSlots(), 511u);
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
    EXPECT_EQ(a->AllocBlockNum, 0u);
    EXPECT_EQ(Root()->Right, a);
    EXPECT_EQ(Insert(0x3000), &InitialAllocBlock.allocations[510]);
    EXPECT_EQ(InitialAllocBlock.lastPopped, 509);
    EXPECT_EQ(Mem_LiveRecords(), 2u);
    EXPECT_EQ(Mem_FreeRecordSlots(), 509u);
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

// Addresses handed out in rising order no longer make a list: the depth stays within
// the AVL bound of 1.44 log2(n + 2).
TEST_F(Records, AscendingInsertsStayBalanced) {
    for (uint64_t i = 0; i < ORDINARY_SLOTS; i++) ASSERT_NE(Insert(0x1000 + i * 0x1000), nullptr) << i;
    uint32_t height = CheckTree();
    EXPECT_LE(height, (uint32_t)(1.44 * std::log2(ORDINARY_SLOTS + 2.0)));
    EXPECT_LE(height, 10u);  // a perfect tree of 509 nodes has height 9
    for (uint64_t i = 0; i < ORDINARY_SLOTS; i++) ASSERT_NE(Mem_FindAlloc(0x1000 + i * 0x1000), nullptr) << i;
}

// Mem_FindAlloc takes the lowest context with that start, whatever the order of making.
TEST_F(Records, SameStartInSeveralContexts) {
    Mem_Allocation* c7 = Insert(0x1000, 7);
    Mem_Allocation* c5 = Insert(0x1000, 5);
    EXPECT_EQ(Mem_FindAlloc(0x1000), c5);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 7), c7);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 5), c5);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 9), nullptr);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 6), nullptr);
    EXPECT_EQ(MemWCon_RemoveAlloc(0x1000, 9), -1);
    EXPECT_EQ(MemWCon_RemoveAlloc(0x1000, 5), 0);
    EXPECT_EQ(MemWCon_FindAlloc(0x1000, 5), nullptr);
    EXPECT_EQ(Mem_FindAlloc(0x1000), c7);
    EXPECT_EQ(Mem_RemoveAlloc(0x1000), 0);
    EXPECT_EQ(Mem_FindAlloc(0x1000), nullptr);
}

// Program images of many processes share 0x1000. Shuffled inserts, balancing and removals
// around them never hide one from the context-aware search.
TEST_F(Records, EqualStartsInManyContextsSurviveBalancing) {
    std::mt19937 rng(7);
    std::vector<uint64_t> contexts;
    for (uint64_t c = 1; c <= 150; c++) contexts.push_back(c);
    std::shuffle(contexts.begin(), contexts.end(), rng);
    std::map<uint64_t, Mem_Allocation*> image;
    for (uint64_t c : contexts) {
        image[c] = Insert(0x1000, c);
        Insert(0x1000 + c * 0x10000, c);   // each process's other regions
        Insert(0x800000 + c * 0x1000, 0);  // and kernel records around them
    }
    CheckTree();
    for (auto& [c, rec] : image) ASSERT_EQ(MemWCon_FindAlloc(0x1000, c), rec) << c;
    EXPECT_EQ(Mem_FindAlloc(0x1000), image[1]);
    for (uint64_t c = 1; c <= 150; c += 2) {
        ASSERT_EQ(MemWCon_RemoveAlloc(0x1000, c), 0);
        ASSERT_EQ(MemWCon_RemoveAlloc(0x1000 + c * 0x10000, c), 0);
    }
    CheckTree();
    EXPECT_EQ(Mem_FindAlloc(0x1000), image[2]);
    for (uint64_t c = 1; c <= 150; c++) EXPECT_EQ(MemWCon_FindAlloc(0x1000, c), c % 2 ? nullptr : image[c]) << c;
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

// Removal relinks records instead of moving contents, so every other record keeps its
// address: a leaf, a node with one child, one with two children and a shallow successor,
// one with a deep successor, and the tree's top.
TEST_F(Records, RemovalKeepsOtherRecordsInPlace) {
    const uint64_t order[] = {0x8000, 0x4000, 0xC000, 0x2000, 0x6000, 0xA000, 0xE000, 0x1000, 0x5000, 0xB000};
    struct Case {
        const char* what;
        uint64_t removed;
    } cases[] = {{"leaf", 0x1000},           {"one child", 0x2000}, {"shallow successor", 0xC000},
                 {"deep successor", 0x4000}, {"top", 0x8000},       {"right leaf", 0xE000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        std::map<uint64_t, Mem_Allocation*> recs;
        for (uint64_t s : order) recs[s] = Mem_InsertAlloc(s, KB4, 1, 0, s >> 12, 0);
        Mem_Allocation* gone = recs[c.removed];
        ASSERT_EQ(Mem_RemoveAlloc(c.removed), 0);
        EXPECT_EQ(Mem_FindAlloc(c.removed), nullptr);
        CheckTree();
        for (auto& [s, rec] : recs) {
            if (s == c.removed) continue;
            EXPECT_EQ(Mem_FindAlloc(s), rec) << std::hex << s;
            EXPECT_EQ(rec->StackIdx, s >> 12);
        }
        EXPECT_EQ(TreeNodes(), InUseSlots());
        EXPECT_EQ(InUseSlots().count(gone), 0u);
        EXPECT_EQ(Insert(0x9000), gone);  // the freed slot is the next one handed out
    }
}

TEST_F(Records, FullPoolFailsCleanlyAndFreedSlotsAreReused) {
    for (uint64_t i = 0; i < ORDINARY_SLOTS; i++) ASSERT_NE(Insert(0x1000 + i * 0x1000ull), nullptr) << i;
    EXPECT_EQ(Mem_FreeRecordSlots(), MEM_RECORD_RESERVE);
    Mem_AllocationBlock before = InitialAllocBlock;
    EXPECT_EQ(Insert(0x900000), nullptr);  // the reserve is only for a new block's record
    EXPECT_FALSE(Mem_ReserveRecords());    // and no block can be had without a page stack
    EXPECT_EQ(memcmp(&before, &InitialAllocBlock, sizeof(before)), 0);

    ASSERT_EQ(Mem_RemoveAlloc(0x5000), 0);
    Mem_Allocation* again = Insert(0x900000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Mem_FindAlloc(0x900000), again);
    EXPECT_EQ(Insert(0x901000), nullptr);
    EXPECT_EQ(TreeNodes(), InUseSlots());
    EXPECT_EQ(Mem_LiveRecords(), ORDINARY_SLOTS);
}

TEST_F(Records, LongRunningChurnNeverExhaustsThePool) {
    for (int i = 0; i < 20000; i++) {
        ASSERT_NE(Insert(0x1000 + (i % 300) * 0x1000ull, i % 3), nullptr) << i;
        if (i < 200) continue;
        ASSERT_EQ(MemWCon_RemoveAlloc(0x1000 + ((i - 200) % 300) * 0x1000ull, (i - 200) % 3), 0) << i;
    }
    EXPECT_EQ(TreeNodes(), InUseSlots());
    EXPECT_EQ(Mem_LiveRecords(), 200u);
    CheckTree();
}

// Random inserts and removals against a model: every live record stays findable in its
// context, the walks agree with the model's order, and the slots in use are exactly the
// tree's nodes.
TEST_F(Records, RandomWorkloadMatchesModel) {
    std::mt19937 rng(1234);
    std::multiset<std::pair<uint64_t, uint64_t>> model;
    for (int step = 0; step < 30000; step++) {
        uint64_t start = (rng() % 40) * 0x1000;
        if (start == 0) start = 0x1000;
        uint64_t ctx = rng() % 4;
        if (rng() % 2 && model.size() < ORDINARY_SLOTS) {
            ASSERT_NE(Insert(start, ctx), nullptr);
            model.insert({start, ctx});
        } else {
            bool present = model.count({start, ctx}) > 0;
            ASSERT_EQ(MemWCon_RemoveAlloc(start, ctx), present ? 0 : -1) << step;
            if (present) model.erase(model.find({start, ctx}));
        }
        if (step % 500 != 0) continue;
        ASSERT_EQ(TreeNodes(), InUseSlots());
        CheckTree();
        for (auto& [s, c] : model) ASSERT_NE(MemWCon_FindAlloc(s, c), nullptr) << step;
        std::vector<std::pair<uint64_t, uint64_t>> walked;
        for (const Mem_Allocation* r : Walk()) walked.push_back({r->Start, r->AllocContext});
        std::vector<std::pair<uint64_t, uint64_t>> expected(model.begin(), model.end());
        ASSERT_EQ(walked, expected) << step;
        for (uint64_t probe = 0; probe < 42 * 0x1000; probe += 0x800) {
            auto above = model.lower_bound({probe, 0});
            Mem_Allocation* lower = Mem_LowerBound(probe);
            if (above == model.end()) {
                ASSERT_EQ(lower, nullptr);
            } else {
                ASSERT_NE(lower, nullptr);
                ASSERT_EQ(std::make_pair(lower->Start, lower->AllocContext), *above);
            }
            auto upTo = model.upper_bound({probe, ~0ull});
            Mem_Allocation* floor = Mem_FloorRecord(probe);
            if (upTo == model.begin()) {
                ASSERT_EQ(floor, nullptr);
            } else {
                ASSERT_NE(floor, nullptr);
                ASSERT_EQ(std::make_pair(floor->Start, floor->AllocContext), *std::prev(upTo));
            }
        }
    }
    EXPECT_EQ(InitialAllocBlock.lastPopped, 511 - model.size());
    EXPECT_EQ(Mem_LiveRecords(), model.size());
}

}  // namespace
