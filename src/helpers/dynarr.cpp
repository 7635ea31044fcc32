// Dynamic array over the small-object allocator, its table grown as it fills. The header alone is a page of its own
// from Mem_Alloc, so that code which gives an array back with Mem_FreeAlloc still does.
#include "helpers/dynarr.h"
#include "mem/small.h"
#include "mem/valloc.h"
#include "utils.h"

// The table grows by doubling up to the capacity, so a list that may hold many elements
// costs little while it holds few. The word just before elements[0] says how many slots
// the table has; readers of the record (modules among them) see only elements[].
constexpr size_t ARR_FIRST_SLOTS = 16;

static void** Arr_NewTable(size_t slots) {
    size_t* table = (size_t*)Mem_SmallAlloc((slots + 1) * sizeof(void*));
    if (table == nullptr) return nullptr;
    table[0] = slots;
    return (void**)(table + 1);
}

static size_t Arr_Slots(const Array* arr) {
    return reinterpret_cast<const size_t*>(arr->elements)[-1];
}

static void Arr_FreeTable(void** elements) {
    if (elements != nullptr) Mem_SmallFree(reinterpret_cast<size_t*>(elements) - 1);
}

// Room for one more element: false when the bigger table cannot be had.
static bool Arr_MakeRoom(Array* arr) {
    size_t slots = Arr_Slots(arr);
    if (arr->size < slots) return true;
    size_t grown = slots > arr->capacity / 2 ? arr->capacity : 2 * slots;
    void** table = Arr_NewTable(grown);
    if (table == nullptr) return false;
    memcpy(table, arr->elements, arr->size * sizeof(void*));
    Arr_FreeTable(arr->elements);
    arr->elements = table;
    return true;
}

Array* Arr_Init(size_t capacity, size_t size) {
    if (capacity >= SIZE_MAX / sizeof(void*)) return nullptr;
    Array* arr = (Array*)Mem_Alloc(sizeof(Array), false, 0, 0);
    if (arr == nullptr) return nullptr;
    arr->size = 0;
    arr->elemSize = size;
    arr->capacity = capacity;
    arr->elements = nullptr;
    if (capacity == 0) return arr;
    arr->elements = Arr_NewTable(capacity < ARR_FIRST_SLOTS ? capacity : ARR_FIRST_SLOTS);
    if (arr->elements == nullptr) {
        Mem_FreeAlloc(arr);
        return nullptr;
    }
    return arr;
}

void Arr_Push(Array* arr, const void* obj) {
    if (arr->size >= arr->capacity || !Arr_MakeRoom(arr)) return;
    void* copy = Mem_SmallAlloc(arr->elemSize);
    if (copy == nullptr) return;
    memcpy(copy, obj, arr->elemSize);
    arr->elements[arr->size] = copy;
    arr->size++;
}

bool Arr_TryPush(Array* arr, size_t limit, const void* obj) {
    if (arr == nullptr || arr->size >= limit) return false;
    size_t before = arr->size;
    Arr_Push(arr, obj);
    return arr->size == before + 1;
}

void Arr_Remove(Array* arr, uint32_t idx) {
    if (idx >= arr->size) return;
    void* removed = arr->elements[idx];
    for (size_t i = idx; i + 1 < arr->size; i++) arr->elements[i] = arr->elements[i + 1];
    arr->size--;
    Mem_SmallFree(removed);
}

void Arr_RemoveUnordered(Array* arr, size_t idx) {
    if (idx >= arr->size) return;
    void* removed = arr->elements[idx];
    arr->size--;
    arr->elements[idx] = arr->elements[arr->size];
    Mem_SmallFree(removed);
}

void Arr_Free(Array* arr) {
    if (arr == nullptr) return;
    for (size_t i = 0; i < arr->size; i++) Mem_SmallFree(arr->elements[i]);
    Arr_FreeTable(arr->elements);
    Mem_FreeAlloc(arr);
}
