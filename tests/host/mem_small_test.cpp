// Small-object allocator: size classes, sharing of pages, reuse, zeroing, whole-page
// objects, and what it refuses.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include "fakes/fake_mem_alloc.h"
#include "mem/small.h"
#include "mem/valloc.h"

namespace {

class Small : public ::testing::Test {
protected:
    void SetUp() override {
        FakeAlloc_Reset();
        Mem_SmallReset();
    }
    void TearDown() override {
        Mem_SmallReset();
        FakeAlloc_Reset();
    }
    static uint64_t Page(void* p) {
        return (uint64_t)p & ~0xFFFull;
    }
    static bool AllZero(void* p, size_t n) {
        uint8_t* b = (uint8_t*)p;
        return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
    }
};

TEST_F(Small, SizesRoundUpToTheirClass) {
    struct {
        size_t size, taken;
    } cases[] = {{1, 16},      {16, 16},     {17, 32},     {24, 32},     {40, 48},
                 {80, 96},     {200, 256},   {513, 672},   {1000, 1008}, {1009, 1344},
                 {2016, 2016}, {2017, 4096}, {4096, 4096}, {4097, 8192}, {0, 0}};
    for (auto& c : cases) EXPECT_EQ(Mem_SmallClassSize(c.size), c.taken) << c.size;
}

// Objects of one class share a page, side by side, 16-byte aligned and never page-aligned;
// the page fills up to its capacity before a second one is taken.
TEST_F(Small, ObjectsShareAPageUpToItsCapacity) {
    struct {
        size_t size, perPage;
    } cases[] = {{16, 252}, {48, 84}, {100, 31}, {672, 6}, {1008, 4}, {1344, 3}, {2016, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        Mem_SmallReset();
        std::vector<void*> objs;
        for (size_t i = 0; i < c.perPage + 1; i++) objs.push_back(Mem_SmallAlloc(c.size));
        for (size_t i = 0; i < c.perPage; i++) {
            ASSERT_NE(objs[i], nullptr);
            EXPECT_EQ((uint64_t)objs[i] % 16, 0u);
            EXPECT_NE((uint64_t)objs[i] % 4096, 0u);
            EXPECT_EQ(Page(objs[i]), Page(objs[0]));
            if (i > 0) {
                EXPECT_EQ((uint8_t*)objs[i] - (uint8_t*)objs[i - 1], (ptrdiff_t)Mem_SmallClassSize(c.size));
            }
        }
        EXPECT_NE(Page(objs[c.perPage]), Page(objs[0]));
        EXPECT_EQ(Mem_SmallSlabPages(), 2u);
        EXPECT_EQ(Mem_SmallLiveObjects(), c.perPage + 1);
    }
}

TEST_F(Small, GivenBackObjectsAreReusedAndComeBackCleared) {
    uint8_t* a = (uint8_t*)Mem_SmallAlloc(200);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(AllZero(a, 256));  // the page underneath was not clear
    memset(a, 0xFF, 256);
    uint8_t* b = (uint8_t*)Mem_SmallAlloc(200);
    Mem_SmallFree(a);
    EXPECT_EQ(Mem_SmallLiveObjects(), 1u);
    uint8_t* again = (uint8_t*)Mem_SmallAlloc(250);  // same class
    EXPECT_EQ(again, a);
    EXPECT_TRUE(AllZero(again, 256));
    EXPECT_NE(b, a);
}

// Emptied pages go back to the kernel allocator, but each class keeps one spare.
TEST_F(Small, EmptySlabsGoBackButOneSpare) {
    std::vector<void*> objs;
    for (int i = 0; i < 10; i++) objs.push_back(Mem_SmallAlloc(2000));  // five pages
    EXPECT_EQ(Mem_SmallSlabPages(), 5u);
    for (void* p : objs) Mem_SmallFree(p);
    EXPECT_EQ(Mem_SmallSlabPages(), 1u);
    EXPECT_EQ(FakeAlloc_Freed.size(), 4u);
    for (void* page : FakeAlloc_Freed) EXPECT_EQ((uint64_t)page % 4096, 0u);
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
    FakeAlloc_Left = 0;
    EXPECT_NE(Mem_SmallAlloc(1500), nullptr);  // the spare serves without a new page
}

TEST_F(Small, LargeObjectsAreWholeClearedPages) {
    uint8_t* big = (uint8_t*)Mem_SmallAlloc(10000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ((uint64_t)big % 4096, 0u);
    EXPECT_TRUE(AllZero(big, 10000));
    EXPECT_EQ(Mem_SmallSlabPages(), 0u);
    Mem_SmallFree(big);
    EXPECT_EQ(FakeAlloc_Freed, std::vector<void*>{big});
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
}

TEST_F(Small, RefusalsAndForeignPointers) {
    EXPECT_EQ(Mem_SmallAlloc(0), nullptr);
    FakeAlloc_Left = 0;
    EXPECT_EQ(Mem_SmallAlloc(32), nullptr);
    EXPECT_EQ(Mem_SmallAlloc(5000), nullptr);
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
    FakeAlloc_Left = ~size_t(0);

    uint8_t* a = (uint8_t*)Mem_SmallAlloc(64);
    uint8_t* b = (uint8_t*)Mem_SmallAlloc(64);
    uint8_t* notASlab = (uint8_t*)Mem_Alloc(4096, false, 0, 0);
    Mem_SmallFree(nullptr);
    Mem_SmallFree(a + 8);          // inside an object
    Mem_SmallFree(b + 64);         // an object never handed out
    Mem_SmallFree(notASlab + 64);  // a page that is no slab
    EXPECT_EQ(Mem_SmallLiveObjects(), 2u);
    EXPECT_TRUE(FakeAlloc_Freed.empty());
    EXPECT_EQ(Mem_SmallAlloc(64), b + 64);  // the untouched one is still handed out in its turn
}

// Mixed sizes against a model: objects never overlap, keep their contents while live,
// and once everything is given back at most one spare page per class remains.
TEST_F(Small, RandomChurnKeepsObjectsApart) {
    std::mt19937 rng(99);
    std::map<uint8_t*, std::pair<size_t, uint8_t>> live;  // object -> size, fill byte
    for (int step = 0; step < 40000; step++) {
        if (live.size() < 3000 && (live.empty() || rng() % 3 != 0)) {
            size_t size = 1 + rng() % (rng() % 8 == 0 ? 3000 : 300);
            uint8_t* p = (uint8_t*)Mem_SmallAlloc(size);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(AllZero(p, size)) << step;
            uint8_t fill = (uint8_t)(rng() | 1);
            memset(p, fill, size);
            live[p] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            auto [size, fill] = it->second;
            for (size_t i = 0; i < size; i++) ASSERT_EQ(it->first[i], fill) << step;
            Mem_SmallFree(it->first);
            live.erase(it);
        }
        if (step % 5000 == 0) {
            uint8_t* end = nullptr;
            for (auto& [p, info] : live) {
                ASSERT_GE(p, end) << "overlap at step " << step;
                end = p + info.first;
            }
        }
    }
    EXPECT_EQ(Mem_SmallLiveObjects(), live.size());
    for (auto& [p, info] : live) Mem_SmallFree(p);
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
    EXPECT_LE(Mem_SmallSlabPages(), MEM_SMALL_CLASSES);
}

}  // namespace
