// Dynamic array: element copies, order-keeping removal, and its limits.
#include <gtest/gtest.h>
#include "fakes/mem_alloc_fake.h"
#include "helpers/dynarr.h"

namespace {

struct Rec {
    uint64_t a;
    char name[20];
};

class Arr : public ::testing::Test {
protected:
    void SetUp() override { FakeAlloc_Reset(); }
    void TearDown() override { FakeAlloc_Reset(); }
    static Rec Make(uint64_t a) {
        Rec r = {a, {}};
        snprintf(r.name, sizeof(r.name), "rec%lu", (unsigned long)a);
        return r;
    }
    static uint64_t At(Array* arr, size_t i) { return ((Rec*)arr->elements[i])->a; }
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

TEST_F(Arr, RemoveKeepsOrderAndReleasesTheBlock) {
    struct { uint32_t idx; std::vector<uint64_t> left; } cases[] = {
        {1, {0, 2, 3}}, {0, {1, 2, 3}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}, {100, {0, 1, 2, 3}}};
    for (auto& c : cases) {
        FakeAlloc_Reset();
        Array* arr = Arr_Init(8, sizeof(Rec));
        for (uint64_t i = 0; i < 4; i++) {
            Rec r = Make(i);
            Arr_Push(arr, &r);
        }
        void* removed = c.idx < 4 ? arr->elements[c.idx] : nullptr;
        Arr_Remove(arr, c.idx);
        ASSERT_EQ(arr->size, c.left.size()) << c.idx;
        for (size_t i = 0; i < c.left.size(); i++) EXPECT_EQ(At(arr, i), c.left[i]) << c.idx;
        if (removed != nullptr) {
            EXPECT_EQ(FakeFreed, std::vector<void*>{removed});
        } else {
            EXPECT_TRUE(FakeFreed.empty());
        }
    }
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
    FakeAllocsLeft = 0;
    EXPECT_EQ(Arr_Init(4, 8), nullptr);
    FakeAllocsLeft = 1;  // the header, but no table
    EXPECT_EQ(Arr_Init(4, 8), nullptr);
    EXPECT_EQ(FakeFreed.size(), 1u);
    FakeAllocsLeft = 2;
    Array* arr = Arr_Init(4, sizeof(Rec));
    ASSERT_NE(arr, nullptr);
    Rec r = Make(3);
    Arr_Push(arr, &r);  // no block for the copy
    EXPECT_EQ(arr->size, 0u);
}

}  // namespace
