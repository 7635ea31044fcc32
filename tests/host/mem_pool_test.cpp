// The record pool past its first block: growth from the kernel allocator, the reserve
// that a new block's own record takes, clean failure, and blocks given back.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include "mem/records.h"

bool DontSaveFree;

namespace {

// The kernel allocator's record discipline, over host pages: reserve first, then one
// record per allocation, removed again on free.
std::map<uint64_t, size_t> Live;  // address -> size
bool RefuseBlocks;                // allocations of a pool block's size fail

}  // namespace

void* Mem_Alloc(size_t size, bool, PID, uint64_t) {
    if (size == 0 || !Mem_ReserveRecords()) return nullptr;
    if (RefuseBlocks && size == sizeof(Mem_AllocationBlock)) return nullptr;
    size_t pages = (size + 0xFFF) / 0x1000;
    void* p = aligned_alloc(0x1000, pages * 0x1000);
    if (Mem_InsertAlloc((uint64_t)p, KB4, pages, 0, 0, 0) == nullptr) {
        free(p);
        return nullptr;
    }
    Live[(uint64_t)p] = size;
    return p;
}

static void FreeBlock(void* p) {
    if (Mem_RemoveAlloc((uint64_t)p) != 0) return;
    Live.erase((uint64_t)p);
    free(p);
}

// The pool gives its blocks back as the allocator's own frees, which leave a module's
// DontSaveFree to the free it was set for; a plain free would use it up.
void Mem_FreeAlloc(void* p) {
    EXPECT_FALSE(DontSaveFree) << "a block was freed under a module's DontSaveFree";
    FreeBlock(p);
}

void Mem_FreeOwn(uint64_t addr, uint64_t, bool) {
    FreeBlock((void*)addr);
}

namespace {

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& [p, size] : Live) free((void*)p);
        Live.clear();
        RefuseBlocks = false;
        DontSaveFree = false;
        std::memset(&InitialAllocBlock, 0, sizeof(InitialAllocBlock));
        Mem_InitBlock(&InitialAllocBlock);
    }
    // Pool blocks are the live allocations of a block's size.
    static size_t LiveBlocks() {
        size_t n = 0;
        for (auto& [p, size] : Live) n += size == sizeof(Mem_AllocationBlock);
        return n;
    }
    static void CheckCounts() {
        uint32_t blocks = Mem_RecordBlocks();
        EXPECT_EQ(blocks, LiveBlocks() + 1);
        EXPECT_EQ(Mem_LiveRecords() + Mem_FreeRecordSlots(), 511ull * blocks);
        uint32_t chained = 0;
        uint64_t walked = 0;
        for (Mem_AllocationBlock* b = &InitialAllocBlock; b != nullptr; b = b->next) chained++;
        for (Mem_Allocation* r = Mem_FirstRecord(); r != nullptr; r = Mem_NextRecord(r)) walked++;
        EXPECT_EQ(chained, blocks);
        EXPECT_EQ(walked, Mem_LiveRecords());
    }
};

uint32_t Depth(const Mem_Allocation* n) {
    return n == nullptr ? 0 : 1 + std::max(Depth(n->Left), Depth(n->Right));
}

TEST_F(Pool, GrowsPastTheFirstBlockAndGivesBlocksBack) {
    std::vector<void*> objs;
    for (int i = 0; i < 10000; i++) {
        void* p = Mem_Alloc(0x1000, false, 0, 0);
        ASSERT_NE(p, nullptr) << i;
        objs.push_back(p);
    }
    CheckCounts();
    EXPECT_GE(Mem_RecordBlocks(), 20u);
    EXPECT_EQ(Mem_LiveRecords(), 10000u + LiveBlocks());
    EXPECT_LE(Depth(InitialAllocBlock.allocations[0].Right), (uint32_t)(1.44 * std::log2(10000 + 2.0)));
    std::map<uint64_t, int> perBlock;
    for (void* p : objs) {
        Mem_Allocation* rec = Mem_FindAlloc((uint64_t)p);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(rec->Start, (uint64_t)p);
        perBlock[rec->AllocBlockNum]++;
    }
    EXPECT_EQ(perBlock.size(), Mem_RecordBlocks());  // every block holds some

    for (size_t i = 0; i < objs.size(); i += 2) Mem_FreeAlloc(objs[i]);  // every other one first
    for (size_t i = 1; i < objs.size(); i += 2) Mem_FreeAlloc(objs[i]);
    DontSaveFree = true;  // a module's pending flag is kept for its own free
    for (int i = 0; i < 100; i++) Mem_ReserveRecords();
    EXPECT_TRUE(DontSaveFree);
    DontSaveFree = false;
    // One spare block stays, so that a workload at the edge does not grow and shrink.
    EXPECT_LE(Mem_RecordBlocks(), 2u);
    EXPECT_EQ(Mem_LiveRecords(), LiveBlocks());
    CheckCounts();

    // And it grows again.
    for (int i = 0; i < 2000; i++) ASSERT_NE(Mem_Alloc(0x1000, false, 0, 0), nullptr) << i;
    CheckCounts();
}

TEST_F(Pool, FailureToGrowIsClean) {
    RefuseBlocks = true;
    int made = 0;
    while (Mem_Alloc(0x1000, false, 0, 0) != nullptr) made++;
    EXPECT_EQ(made, 511 - (int)MEM_RECORD_RESERVE);
    EXPECT_EQ(Mem_FreeRecordSlots(), MEM_RECORD_RESERVE);
    EXPECT_EQ(Mem_InsertAlloc(0x1000, KB4, 1, 0, 0, 0), nullptr);
    Mem_AllocationBlock before = InitialAllocBlock;
    EXPECT_FALSE(Mem_ReserveRecords());
    EXPECT_EQ(memcmp(&before, &InitialAllocBlock, sizeof(before)), 0);
    CheckCounts();

    // With memory back, the block's record takes a reserve slot and ordinary records follow.
    RefuseBlocks = false;
    EXPECT_NE(Mem_Alloc(0x1000, false, 0, 0), nullptr);
    EXPECT_EQ(Mem_RecordBlocks(), 2u);
    EXPECT_EQ(Mem_LiveRecords(), (uint64_t)made + 2);
    CheckCounts();
}

// Records made outside the allocator (mapped regions) run down to the reserve; the next
// reservation grows the pool from there.
TEST_F(Pool, ReserveServesTheNewBlocksRecord) {
    uint64_t at = 0x10000000;
    while (Mem_InsertAlloc(at, KB4, 1, 0, MEM_NOT_FROM_STACK, 0) != nullptr) at += 0x1000;
    EXPECT_EQ(Mem_FreeRecordSlots(), MEM_RECORD_RESERVE);
    ASSERT_TRUE(Mem_ReserveRecords());
    EXPECT_EQ(Mem_RecordBlocks(), 2u);
    EXPECT_EQ(Mem_FreeRecordSlots(), MEM_RECORD_RESERVE - 1 + 511);
    Mem_Allocation* next = Mem_InsertAlloc(at, KB4, 1, 0, MEM_NOT_FROM_STACK, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->AllocBlockNum, 0u);  // lower blocks fill first: the first block's last slot
    EXPECT_EQ(Mem_InsertAlloc(at + 0x1000, KB4, 1, 0, MEM_NOT_FROM_STACK, 0)->AllocBlockNum, 1u);
    CheckCounts();
}

}  // namespace
