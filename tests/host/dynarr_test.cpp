// Dynamic array: element copies, order-keeping removal, and its limits.
#include <gtest/gtest.h>
#include <algorithm>
#include "fakes/fake_mem_alloc.h"
#include "helpers/dynarr.h"
#include "mem/small.h"

namespace {

struct Rec {
    uint64_t a;
    char name[20];
};

class Arr : public ::testing::Test {
protected:
    void SetUp() override {
        Fresh();
    }
    void TearDown() override {
        Fresh();
    }
    static void Fresh() {
        Mem_SmallReset();
        FakeAlloc_Reset();
    }
    static Rec Make(uint64_t a) {
        Rec r = {a, {}};
        snprintf(r.name, sizeof(r.name), "rec%lu", (unsigned long)a);
        return r;
    }
    static uint64_t At(Array* arr, size_t i) {
        return ((Rec*)arr->elements[i])->a;
    }
    // A fresh allocator and a list of eight slots holding records 0 to 3.
    static Array* FreshFour() {
        Fresh();
        Array* arr = Arr_Init(8, sizeof(Rec));
        for (uint64_t i = 0; i < 4; i++) {
            Rec r = Make(i);
            Arr_Push(arr, &r);
        }
        return arr;
    }
};

TEST_F(Arr, NewArrayIsEmpty) {
    Array* arr = Arr_Init(16, sizeof(Rec));
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->size, 0u);
    EXPECT_EQ(arr->capacity, 16u);
    EXPECT_EQ(arr->elemSize, sizeof(Rec));
    EXPECT_NE(arr->elements, nullptr);
}

TEST_F(Arr, PushStoresASnapshot) {
    Array* arr = Arr_Init(4, sizeof(Rec));
    Rec r = Make(7);
    Arr_Push(arr, &r);
    r.a = 99;
    r.name[0] = 'X';
    ASSERT_EQ(arr->size, 1u);
    Rec* copy = (Rec*)arr->elements[0];
    EXPECT_NE(copy, &r);
    EXPECT_EQ(copy->a, 7u);
    EXPECT_STREQ(copy->name, "rec7");
}

// The removed element's copy goes back to the small-object allocator: it is the next
// block handed out in its class.
TEST_F(Arr, RemoveKeepsOrderAndReleasesTheBlock) {
    struct {
        uint32_t idx;
        std::vector<uint64_t> left;
    } cases[] = {{1, {0, 2, 3}}, {0, {1, 2, 3}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}, {100, {0, 1, 2, 3}}};
    for (auto& c : cases) {
        Array* arr = FreshFour();
        uint64_t live = Mem_SmallLiveObjects();
        void* removed = c.idx < 4 ? arr->elements[c.idx] : nullptr;
        Arr_Remove(arr, c.idx);
        ASSERT_EQ(arr->size, c.left.size()) << c.idx;
        for (size_t i = 0; i < c.left.size(); i++) EXPECT_EQ(At(arr, i), c.left[i]) << c.idx;
        EXPECT_EQ(Mem_SmallLiveObjects(), live - (removed != nullptr)) << c.idx;
        if (removed != nullptr) {
            Rec r = Make(9);
            Arr_Push(arr, &r);
            EXPECT_EQ(arr->elements[arr->size - 1], removed) << c.idx;
        }
    }
}

TEST_F(Arr, UnorderedRemovalMovesTheLastElement) {
    struct {
        size_t idx;
        std::vector<uint64_t> left;
    } cases[] = {{1, {0, 3, 2}}, {0, {3, 1, 2}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}};
    for (auto& c : cases) {
        Array* arr = FreshFour();
        uint64_t live = Mem_SmallLiveObjects();
        Arr_RemoveUnordered(arr, c.idx);
        ASSERT_EQ(arr->size, c.left.size()) << c.idx;
        for (size_t i = 0; i < c.left.size(); i++) EXPECT_EQ(At(arr, i), c.left[i]) << c.idx;
        EXPECT_EQ(Mem_SmallLiveObjects(), live - (c.idx < 4)) << c.idx;
    }
}

// Elements and a small table share pages: 100 small elements take a few pages, not
// 100, and Arr_Free gives everything back, the header's page included.
TEST_F(Arr, SmallElementsSharePagesAndFreeGivesAllBack) {
    Array* arr = Arr_Init(100, sizeof(Rec));
    for (uint64_t i = 0; i < 100; i++) {
        Rec r = Make(i);
        Arr_Push(arr, &r);
    }
    // The table grew through four sizes; each size class may keep one spare page.
    EXPECT_LE(Mem_SmallSlabPages(), 6u);
    EXPECT_EQ(Mem_SmallLiveObjects(), 101u);
    Array* big = Arr_Init(10000, 4000);  // a page-sized table and page-sized copies
    std::vector<uint8_t> large(4000, 0x5A);
    Arr_Push(big, large.data());
    EXPECT_EQ(memcmp(big->elements[0], large.data(), 4000), 0);
    void* header = arr;
    Arr_Free(arr);
    Arr_Free(big);
    Arr_Free(nullptr);
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
    EXPECT_NE(std::find(FakeAlloc_Freed.begin(), FakeAlloc_Freed.end(), header), FakeAlloc_Freed.end());
}

// A list that may hold many elements starts small and grows as it fills, keeping every
// element where it was; the capacity still refuses the one too many.
TEST_F(Arr, TheTableGrowsUpToTheCapacity) {
    uint64_t before = Mem_SmallSlabPages();
    Array* arr = Arr_Init(65536, sizeof(Rec));
    EXPECT_LE(Mem_SmallSlabPages(), before + 1);  // not a 512 KiB table up front
    for (uint64_t i = 0; i < 1000; i++) {
        Rec r = Make(i);
        Arr_Push(arr, &r);
    }
    ASSERT_EQ(arr->size, 1000u);
    for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(At(arr, i), i);
    Array* small = Arr_Init(20, sizeof(Rec));
    for (uint64_t i = 0; i < 25; i++) {
        Rec r = Make(i);
        Arr_Push(small, &r);
    }
    EXPECT_EQ(small->size, 20u);
    EXPECT_EQ(At(small, 19), 19u);
    Arr_Free(arr);
    Arr_Free(small);
}

TEST_F(Arr, RemovingTheOnlyElementEmptiesTheArray) {
    Array* arr = Arr_Init(2, sizeof(Rec));
    Rec r = Make(1);
    Arr_Push(arr, &r);
    Arr_Remove(arr, 0);
    EXPECT_EQ(arr->size, 0u);
    Arr_Push(arr, &r);
    EXPECT_EQ(At(arr, 0), 1u);
}

TEST_F(Arr, PushIntoAFullArrayStoresNothing) {
    Array* arr = Arr_Init(2, sizeof(Rec));
    Rec r = Make(1);
    for (int i = 0; i < 3; i++) Arr_Push(arr, &r);
    EXPECT_EQ(arr->size, 2u);
}

TEST_F(Arr, NoMemoryLeft) {
    FakeAlloc_Left = 0;
    EXPECT_EQ(Arr_Init(4, 8), nullptr);
    FakeAlloc_Left = 1;  // the header, but no page for a large table
    EXPECT_EQ(Arr_Init(1000, 8), nullptr);
    EXPECT_EQ(FakeAlloc_Freed.size(), 1u);
    EXPECT_EQ(Mem_SmallLiveObjects(), 0u);
    EXPECT_EQ(Arr_Init(SIZE_MAX / 4, 8), nullptr);  // the table's size would wrap
    FakeAlloc_Left = 2;
    Array* arr = Arr_Init(4, 100);  // the header and a slab for the small table
    ASSERT_NE(arr, nullptr);
    uint8_t element[100] = {};
    Arr_Push(arr, element);  // no page for the copy's class
    EXPECT_EQ(arr->size, 0u);
}

// Each way a list refuses says false and stores nothing; a push it takes says true.
TEST_F(Arr, TryPushTellsWhetherTheListTookTheCopy) {
    Rec r = Make(5);
    EXPECT_FALSE(Arr_TryPush(nullptr, 8, &r));
    struct Case {
        const char* what;
        uint64_t held;  // of the 8 slots
        size_t limit;
        bool taken;
    } cases[] = {
        {"below the limit", 4, 5, true},
        {"at the caller's limit, below the capacity", 4, 4, false},
        {"at the capacity, below the limit", 8, 9, false},
    };
    for (const Case& c : cases) {
        Array* arr = FreshFour();
        for (uint64_t i = 4; i < c.held; i++) Arr_Push(arr, &r);
        EXPECT_EQ(Arr_TryPush(arr, c.limit, &r), c.taken) << c.what;
        EXPECT_EQ(arr->size, c.held + (c.taken ? 1 : 0)) << c.what;
    }
    FakeAlloc_Left = 2;
    Array* arr = Arr_Init(4, 100);  // the header and a slab for the small table
    uint8_t element[100] = {};
    EXPECT_FALSE(Arr_TryPush(arr, 4, element));  // no page for the copy's class
    EXPECT_EQ(arr->size, 0u);
}

}  // namespace
